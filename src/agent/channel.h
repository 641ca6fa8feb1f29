// An unbounded first-in-first-out channel: many senders, one receiver.
// Sending fails once the receiver is gone or the channel is closed; receiving
// ends (gives none) once the queue is empty and every sender is gone or the
// channel is closed. Every operation may run on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vanto_ai::agent {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool closed = false;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the item; false (and the item dropped) when nobody will receive it.
    bool send(T item) const {
        if (!state_) return false;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            if (!state_->receiver_alive || state_->closed) return false;
            state_->queue.push_back(std::move(item));
        }
        state_->ready.notify_one();
        return true;
    }

    // Closes the channel for everyone: later sends fail, the receiver drains what is queued.
    void close() const {
        if (!state_) return;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->closed = true;
        }
        state_->ready.notify_all();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        if (!state_) return;
        std::lock_guard<std::mutex> guard(state_->lock);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        release();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Receiver() { release(); }

    // Blocks until an item arrives (it is given) or the channel has ended (none).
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock<std::mutex> guard(state_->lock);
        state_->ready.wait(guard, [this] { return !state_->queue.empty() || ended(); });
        return take();
    }

    // As recv, but gives none after the timeout too.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::nullopt;
        std::unique_lock<std::mutex> guard(state_->lock);
        state_->ready.wait_for(guard, timeout, [this] { return !state_->queue.empty() || ended(); });
        return take();
    }

    // An item when one is queued, else none; never blocks.
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard<std::mutex> guard(state_->lock);
        return take();
    }

    // No item is queued and none can come.
    bool is_ended() const {
        if (!state_) return true;
        std::lock_guard<std::mutex> guard(state_->lock);
        return state_->queue.empty() && ended();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    bool ended() const { return state_->senders == 0 || state_->closed; }
    std::optional<T> take() {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return item;
    }
    void release() {
        if (!state_) return;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->receiver_alive = false;
            state_->queue.clear();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vanto_ai::agent
