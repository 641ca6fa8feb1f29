// label: tsan
// The worker's channel: order, many senders, the end states.
#include "agent/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vanto_ai::agent {
namespace {

// Checks three things. Values come out in the order they were sent. try_recv on an empty channel
// returns nullopt without marking the channel ended. recv returns nullopt only after the last
// Sender copy is gone and everything queued has been received.
TEST(Channel, FirstInFirstOutAndEndsWhenSendersGo) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_FALSE(rx.is_ended());
    { auto copy = tx; EXPECT_TRUE(copy.send(3)); }
    tx = Sender<int>();  // the last sender goes: what is queued still arrives, then the end
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.is_ended());
}

// Covers three ways a send fails: after close, after the Receiver is destroyed, and from a
// default-constructed Sender with no channel. On a closed channel recv returns nullopt at once.
TEST(Channel, SendFailsWithoutReceiverOrAfterClose) {
    auto [tx, rx] = make_channel<int>();
    tx.close();
    EXPECT_FALSE(tx.send(1));
    EXPECT_EQ(rx.recv(), std::nullopt);

    auto pair = make_channel<int>();
    { auto gone = std::move(pair.second); }
    EXPECT_FALSE(pair.first.send(1));
    EXPECT_FALSE(Sender<int>().send(1));
}

// A recv_for timeout also returns nullopt, but is_ended stays false while a Sender lives, so the
// two cases can be told apart.
TEST(Channel, RecvForTimesOut) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5)), std::nullopt);
    EXPECT_FALSE(rx.is_ended());
}

TEST(Channel, ManySendersOneReceiverKeepEachSendersOrder) {
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, sender = tx] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send({t, i}));
        });
    }
    // Dropping the test's own Sender leaves the four thread copies as the only senders, so recv
    // ends once they all finish; without this the receive loop would block forever.
    tx = Sender<std::pair<int, int>>();
    // next[t] is the index expected next from thread t. The threads interleave, but each sender's
    // values must still arrive in its own order.
    std::vector<int> next(kThreads, 0);
    int received = 0;
    while (auto item = rx.recv()) {  // blocks until every sender thread has finished
        ASSERT_EQ(item->second, next[item->first]) << "sender " << item->first;
        ++next[item->first];
        ++received;
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(received, kThreads * kEach);
}

}  // namespace
}  // namespace vanto_ai::agent
