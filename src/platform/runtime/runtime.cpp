#include "platform/runtime/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vanto_ai::runtime {

struct ThreadPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t size = 1;
    std::size_t started = 0;
    std::size_t waiting = 0;  // threads blocked in wake.wait
    std::size_t busy = 0;
    bool closing = false;
};

namespace {

// Thread body; holds the state so a dropped pool never leaves it dangling.
void serve(const std::shared_ptr<ThreadPool::State>& state) {
    std::unique_lock lock(state->mutex);
    while (true) {
        ++state->waiting;
        state->wake.wait(lock, [&] { return state->closing || !state->queue.empty(); });
        --state->waiting;
        if (state->closing) return;
        std::function<void()> work = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->busy;
        lock.unlock();
        try {
            work();
        } catch (...) {
            // One item's failure ends only that item.
        }
        work = nullptr;  // its captures go before the lock is taken again
        lock.lock();
        --state->busy;
    }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t size) : state_(std::make_shared<State>()) {
    state_->size = size == 0 ? 1 : size;
}

ThreadPool::~ThreadPool() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        dropped.swap(state_->queue);
    }
    state_->wake.notify_all();
    // `dropped` is destroyed here, outside the lock: a capture's destructor
    // may answer a page call.
}

bool ThreadPool::submit(std::function<void()> work) {
    if (!work) return false;
    bool start_thread = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closing) return false;
        state_->queue.push_back(std::move(work));
        if (state_->queue.size() > state_->waiting && state_->started < state_->size) {
            ++state_->started;
            start_thread = true;
        }
    }
    if (start_thread) {
        try {
            std::thread([state = state_] { serve(state); }).detach();
        } catch (const std::system_error&) {
            // No new thread: the threads already there (or the next one a
            // later submit starts) take the item in turn.
            std::lock_guard lock(state_->mutex);
            --state_->started;
        }
    }
    state_->wake.notify_one();
    return true;
}

std::size_t ThreadPool::size() const { return state_->size; }

std::size_t ThreadPool::threads_started() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
}

std::size_t ThreadPool::busy() const {
    std::lock_guard lock(state_->mutex);
    return state_->busy;
}

}  // namespace vanto_ai::runtime
