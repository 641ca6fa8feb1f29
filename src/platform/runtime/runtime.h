// The async run time: a few worker threads for tasks, and a bounded blocking
// pool for work that waits (a sign-in of up to 300 s, a folder dialog until the
// person answers). Both start threads on demand up to their size and keep them;
// work beyond the size waits in a queue, in order, so a page that calls a
// blocking command a thousand times costs no more threads than the pool holds.
//
// One Runtime is owned by the program (kept in the application's state
// registry); tests build their own. Every member is safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace vanto_ai::runtime {

// A queue served by at most `size` threads.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t size);
    // Stops taking work; queued work that has not started is dropped (its
    // captures are destroyed) and threads end after their current item. Does
    // not wait for running work: a task blocked for minutes must not hold up
    // whoever drops the pool.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `work`; false (and `work` dropped) once the pool is closing. An
    // exception escaping `work` is caught and ends only that item.
    bool submit(std::function<void()> work);

    std::size_t size() const;
    // Threads started so far; never above size().
    std::size_t threads_started() const;
    // Items running now.
    std::size_t busy() const;

    struct State;  // shared with the pool's threads

private:
    std::shared_ptr<State> state_;
};

class Runtime {
public:
    struct Sizes {
        std::size_t workers = 2;
        std::size_t blocking = 16;
    };
    Runtime() : Runtime(Sizes{}) {}
    explicit Runtime(Sizes sizes) : workers_(sizes.workers), blocking_(sizes.blocking) {}

    // A task on a run-time worker. False when the run time is closing.
    bool spawn(std::function<void()> task) { return workers_.submit(std::move(task)); }
    // Blocking work on the blocking pool. False when the run time is closing.
    bool spawn_blocking(std::function<void()> work) { return blocking_.submit(std::move(work)); }

    // Runs `f` on a run-time worker and waits for its result on the calling
    // thread, which must not be a worker of this run time. An exception from
    // `f` is rethrown here; a run time that is closing throws std::future_error.
    template <class F>
    std::invoke_result_t<F> block_on(F&& f) {
        using T = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(f));
        std::future<T> result = task->get_future();
        if (!spawn([task] { (*task)(); })) throw std::future_error(std::future_errc::broken_promise);
        return result.get();
    }

    const ThreadPool& workers() const { return workers_; }
    const ThreadPool& blocking() const { return blocking_; }

private:
    ThreadPool workers_;
    ThreadPool blocking_;
};

}  // namespace vanto_ai::runtime
