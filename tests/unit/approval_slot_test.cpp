// label: tsan
// The approval slot: first decision wins, stop by vanto, the close denial, and
// a waiting worker woken by an answer from another thread.
#include "agent/approval_slot.h"

#include <gtest/gtest.h>

#include <thread>

namespace vanto_ai::agent {
namespace {

ApprovalRequest request(std::string id, std::int64_t vanto) {
    ApprovalRequest r;
    r.id = std::move(id);
    r.vanto = vanto;
    r.kind = "command";
    return r;
}

// The slot takes one decision per stored request. A record lands only when a request is stored,
// its id equals the given one byte for byte, and no decision is set yet. Every later attempt
// returns false and leaves the first answer, and so does the close denial.
TEST(ApprovalSlot, FirstDecisionWins) {
    ApprovalSlot slot;
    EXPECT_FALSE(record_decision(slot, "a", Decision::Approve)) << "nothing waits";
    slot.store_request(request("a", 1));
    EXPECT_FALSE(record_decision(slot, "A", Decision::Approve)) << "ids match byte for byte";
    EXPECT_FALSE(record_decision(slot, "a ", Decision::Approve));
    EXPECT_TRUE(record_decision(slot, "a", Decision::Approve));
    EXPECT_FALSE(record_decision(slot, "a", Decision::Deny));
    EXPECT_EQ(slot.decision, Decision::Approve);
    EXPECT_EQ(read_pending_approval(slot), std::nullopt) << "decided, not yet cleared";
    EXPECT_FALSE(deny_on_window_close(slot));
    EXPECT_EQ(slot.decision, Decision::Approve);

    // Storing resets the decision, so the slot counts as pending again until the request is
    // cleared. After clear_request every record is refused, even one with the matching id.
    slot.store_request(request("b", 1));  // a new request starts undecided
    EXPECT_EQ(slot.decision, std::nullopt);
    ASSERT_TRUE(read_pending_approval(slot).has_value());
    EXPECT_EQ(read_pending_approval(slot)->id, "b");
    slot.clear_request();
    EXPECT_FALSE(record_decision(slot, "b", Decision::Approve)) << "after the wait ended";
}

// A stop with a vanto applies only when it equals the waiting request's vanto. A stop with nullopt
// applies to whatever waits. A stop sets the decision like any answer, so the approve that follows
// is refused.
TEST(ApprovalSlot, StopByVanto) {
    ApprovalSlot slot;
    stop_pending_approval(slot, std::nullopt);  // nothing waits: nothing happens
    EXPECT_EQ(slot.decision, std::nullopt);

    slot.store_request(request("a", 5));
    stop_pending_approval(slot, 6);
    EXPECT_EQ(slot.decision, std::nullopt) << "another vanto's stop leaves it";
    stop_pending_approval(slot, 5);
    EXPECT_EQ(slot.decision, Decision::Stop);

    slot.store_request(request("b", 9));
    stop_pending_approval(slot, std::nullopt);
    EXPECT_EQ(slot.decision, Decision::Stop) << "a stop for all stops whichever waits";
    stop_pending_approval(slot, 9);
    EXPECT_FALSE(record_decision(slot, "b", Decision::Approve));
}

TEST(ApprovalSlot, CloseDeniesTheWaitingRequest) {
    ApprovalSlot slot;
    EXPECT_FALSE(deny_on_window_close(slot));
    slot.store_request(request("a", 1));
    EXPECT_TRUE(deny_on_window_close(slot));
    EXPECT_EQ(slot.decision, Decision::Deny);
}

// The answering thread spins until it sees the stored request, so its record may come at any
// moment. The waiter loops because wait_for_decision returns nullopt when its 500 ms run out
// without a decision.
TEST(ApprovalSlot, AnswerFromAnotherThreadWakesTheWait) {
    ApprovalSlot slot;
    slot.store_request(request("a", 1));
    std::thread answer([&] {
        while (!record_decision(slot, "a", Decision::Approve)) std::this_thread::yield();
    });
    std::optional<Decision> got;
    while (!got) got = slot.wait_for_decision(std::chrono::milliseconds(500));
    answer.join();
    EXPECT_EQ(got, Decision::Approve);
}

// In each of 50 fresh slots, three writers race. At most one of the two that report success may
// win. Because the stop names the waiting vanto 3, it lands whenever it runs first, so the slot
// ends decided in every interleaving.
TEST(ApprovalSlot, RacingAnswersRecordExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        ApprovalSlot slot;
        slot.store_request(request("a", 3));
        std::atomic<int> wins{0};
        std::thread t1([&] { wins += record_decision(slot, "a", Decision::Approve) ? 1 : 0; });
        std::thread t2([&] { wins += deny_on_window_close(slot) ? 1 : 0; });
        std::thread t3([&] { stop_pending_approval(slot, 3); });
        t1.join();
        t2.join();
        t3.join();
        EXPECT_LE(wins.load(), 1);
        EXPECT_TRUE(slot.decision.has_value());
    }
}

// Names are lowercase and parsing matches them exactly, so "Deny" is not a name.
TEST(Decision, Names) {
    EXPECT_EQ(parse_decision_name("approve"), Decision::Approve);
    EXPECT_EQ(parse_decision_name("stop"), Decision::Stop);
    EXPECT_EQ(parse_decision_name("Deny"), std::nullopt);
    EXPECT_EQ(decision_name(Decision::Deny), "deny");
}

}  // namespace
}  // namespace vanto_ai::agent
