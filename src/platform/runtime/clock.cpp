#include "platform/runtime/clock.h"

namespace vanto_ai::runtime {

namespace {
class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& steady_clock() {
    static const SteadyClock* clock = new SteadyClock();  // outlives every thread that reads it
    return *clock;
}

}  // namespace vanto_ai::runtime
