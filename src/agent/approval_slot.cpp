#include "agent/approval_slot.h"

namespace vanto_ai::agent {

std::string_view decision_name(Decision decision) {
    switch (decision) {
        case Decision::Approve: return "approve";
        case Decision::Deny: return "deny";
        case Decision::Stop: return "stop";
    }
    return "deny";
}

std::optional<Decision> parse_decision_name(std::string_view name) {
    if (name == "approve") return Decision::Approve;
    if (name == "deny") return Decision::Deny;
    if (name == "stop") return Decision::Stop;
    return std::nullopt;
}

void ApprovalSlot::store_request(ApprovalRequest r) {
    std::lock_guard<std::mutex> guard(lock);
    request = std::move(r);
    decision.reset();
}

std::optional<Decision> ApprovalSlot::wait_for_decision(std::chrono::milliseconds slice,
                                                        const std::function<bool()>& or_else) {
    std::unique_lock<std::mutex> guard(lock);
    wake.wait_for(guard, slice, [&] { return decision.has_value() || (or_else && or_else()); });
    return decision;
}

void ApprovalSlot::clear_request() {
    std::lock_guard<std::mutex> guard(lock);
    request.reset();
    decision.reset();
}

bool record_decision(ApprovalSlot& slot, std::string_view request_id, Decision decision) {
    {
        std::lock_guard<std::mutex> guard(slot.lock);
        if (!slot.request || slot.decision || slot.request->id != request_id) return false;
        slot.decision = decision;
    }
    slot.wake.notify_all();
    return true;
}

std::optional<ApprovalRequest> read_pending_approval(ApprovalSlot& slot) {
    std::lock_guard<std::mutex> guard(slot.lock);
    if (!slot.request || slot.decision) return std::nullopt;
    return slot.request;
}

void stop_pending_approval(ApprovalSlot& slot, std::optional<std::int64_t> vanto) {
    {
        std::lock_guard<std::mutex> guard(slot.lock);
        if (!slot.request || slot.decision) return;
        if (vanto && *vanto != slot.request->vanto) return;
        slot.decision = Decision::Stop;
    }
    slot.wake.notify_all();
}

bool deny_on_window_close(ApprovalSlot& slot) {
    auto waiting = read_pending_approval(slot);
    if (!waiting) return false;
    // A request decided in between keeps its first decision: record_decision refuses.
    return record_decision(slot, waiting->id, Decision::Deny);
}

}  // namespace vanto_ai::agent
