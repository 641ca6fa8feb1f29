// The approval slot: where the one step that waits for the person's answer
// is kept, and the answer (Decision) it gets. The slot has its own lock and
// condition variable; none of its operations holds the lock across anything
// slow, and none is ever called with the Agent lock or the running lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/records.h"

namespace vanto_ai::agent {

enum class Decision { Approve, Deny, Stop };

// "approve", "deny" or "stop".
std::string_view decision_name(Decision decision);
// Exact, case-sensitive, untrimmed match of a decision name.
std::optional<Decision> parse_decision_name(std::string_view name);

struct ApprovalSlot {
    // Guards request and decision.
    std::mutex lock;
    // The step waiting for an answer; at most one at a time.
    std::optional<ApprovalRequest> request;
    // None until answered; set at most once per stored request.
    std::optional<Decision> decision;
    // Notified (all waiters) whenever a decision is recorded.
    std::condition_variable wake;

    // The three steps of the approval wait, each under the slot's lock only.
    // Stores the request (dropping any other) and resets the decision. Worker thread.
    void store_request(ApprovalRequest r);
    // Waits on wake for at most the slice, or until `or_else` holds (asked
    // under the lock, so whoever makes it hold under the lock and then
    // notifies wake is never missed); the recorded decision, if any. Worker thread.
    std::optional<Decision> wait_for_decision(std::chrono::milliseconds slice,
                                              const std::function<bool()>& or_else = {});
    // Clears the stored request (and its decision). Worker thread.
    void clear_request();
};

// Records the decision when a request with exactly this id waits undecided;
// true when it did. Main thread (page command, window handler).
bool record_decision(ApprovalSlot& slot, std::string_view request_id, Decision decision);

// A copy of the stored request while it waits undecided, else none. Any thread.
std::optional<ApprovalRequest> read_pending_approval(ApprovalSlot& slot);

// Records stop on the waiting request when no vanto is given or it is the
// request's vanto. The thread stop_steps runs on.
void stop_pending_approval(ApprovalSlot& slot, std::optional<std::int64_t> vanto);

// Denies the waiting request (as record_decision; false when nothing waits).
// Main thread (close request of the approval window).
bool deny_on_window_close(ApprovalSlot& slot);

}  // namespace vanto_ai::agent
