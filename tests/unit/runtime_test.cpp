// label: tsan
// The run time's pools: bounded threads, order, queued work waiting its turn,
// a dropped pool that does not wait for blocked work, block_on.
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vanto_ai::runtime {
namespace {

using namespace std::chrono_literals;

// A latch the test opens by hand.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

// A thousand blocked calls never start more threads than the pool's size, and
// every one of them runs once the gate opens.
TEST(ThreadPool, ManyBlockedItemsUseAtMostItsThreads) {
    ThreadPool pool(4);
    auto gate = std::make_shared<Gate>();
    std::atomic<int> ran{0};
    std::atomic<int> concurrent{0};
    std::atomic<int> peak{0};
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(pool.submit([&, gate] {
            int now = ++concurrent;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            gate->wait();
            --concurrent;
            ++ran;
        }));
    }
    ASSERT_TRUE(eventually([&] { return pool.busy() == 4; }));
    EXPECT_EQ(pool.threads_started(), 4u);
    gate->release();
    ASSERT_TRUE(eventually([&] { return ran.load() == 1000; }));
    EXPECT_EQ(peak.load(), 4);
    EXPECT_EQ(pool.threads_started(), 4u);
}

// One thread takes items in the order they came; a throwing item ends only itself.
TEST(ThreadPool, OneThreadKeepsOrderAndSurvivesAThrow) {
    ThreadPool pool(1);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) {
        pool.submit([&, i] {
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            ++done;
            if (i == 10) throw std::runtime_error("item failed");
        });
    }
    ASSERT_TRUE(eventually([&] { return done.load() == 50; }));
    std::lock_guard lock(mutex);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

// Threads start on demand: an idle pool holds none.
TEST(ThreadPool, StartsThreadsOnlyForWork) {
    ThreadPool pool(8);
    EXPECT_EQ(pool.threads_started(), 0u);
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
        pool.submit([&] { ++done; });
        ASSERT_TRUE(eventually([&] { return done.load() == i + 1; }));
        ASSERT_TRUE(eventually([&] { return pool.busy() == 0; }));
    }
    EXPECT_EQ(pool.threads_started(), 1u);  // each item found the one thread idle
}

// Dropping a pool returns at once although an item is blocked; queued items
// that never started are dropped (their captures destroyed), and the pool takes nothing more.
TEST(ThreadPool, DroppingDoesNotWaitForBlockedWork) {
    auto gate = std::make_shared<Gate>();
    auto queued = std::make_shared<int>(0);
    std::weak_ptr<int> queued_watch = queued;
    std::atomic<bool> second_ran{false};
    {
        ThreadPool pool(1);
        pool.submit([gate] { gate->wait(); });
        ASSERT_TRUE(eventually([&] { return pool.busy() == 1; }));
        pool.submit([queued = std::move(queued), &second_ran] { second_ran = true; });
    }  // ~ThreadPool: must return although the first item is blocked
    EXPECT_TRUE(queued_watch.expired());
    gate->release();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(second_ran.load());
}

TEST(Runtime, BlockOnGivesTheResultOrTheException) {
    Runtime runtime(Runtime::Sizes{1, 1});
    EXPECT_EQ(runtime.block_on([] { return 41 + 1; }), 42);
    EXPECT_THROW(runtime.block_on([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(runtime.spawn_blocking([&] { ran = true; }));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace vanto_ai::runtime
