// Monotonic time behind an interface, so deadlines and ages (the sync window,
// the busy rule, approval and sign-in waits) can be tested without waiting.
#pragma once

#include <atomic>
#include <chrono>

namespace vanto_ai::runtime {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;
    // Any thread.
    virtual Instant now() const = 0;
};

// The real monotonic clock (std::chrono::steady_clock). One per process, never destroyed.
const Clock& steady_clock();

// A clock that moves only when a test moves it. Thread-safe.
class ManualClock final : public Clock {
public:
    ManualClock() : ticks_(Instant(std::chrono::hours(1)).time_since_epoch().count()) {}
    explicit ManualClock(Instant start) : ticks_(start.time_since_epoch().count()) {}

    Instant now() const override { return Instant(Duration(ticks_.load())); }
    void advance(Duration d) { ticks_.fetch_add(d.count()); }
    void set(Instant t) { ticks_.store(t.time_since_epoch().count()); }

private:
    std::atomic<Duration::rep> ticks_;
};

}  // namespace vanto_ai::runtime
