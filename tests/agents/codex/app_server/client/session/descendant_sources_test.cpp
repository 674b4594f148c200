// The child-thread queue's failures: the first one wins, and a refused
// announcement no longer counts.
#include "agents/codex/app_server/client/session/descendant_sources.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tovalo::agents::codex::app_server::client::session::descendant_sources {
namespace {

// Drives the tracker by hand against small channels, with no observer running. An accepted
// announcement is counted until `complete_one`; a refused one is not counted and leaves a failure
// instead, and the first failure stays whatever follows.
TEST(DescendantSourceTracker, FullAndClosedQueuesRecordTheirTexts) {
    // With room for one, c1 fills the queue and c2 is refused while the receiver still lives.
    auto [sender, receiver] = platform::async::channel<ThreadStarted>(1);
    DescendantSourceTracker tracker;
    EXPECT_FALSE(tracker.failure());

    tracker.enqueue(sender, ThreadStarted{"c1", "p", std::nullopt});
    EXPECT_EQ(tracker.in_flight(), 1u);
    EXPECT_FALSE(tracker.failure());

    // Subscribed before the refusal, so that the change it causes is already waiting for
    // `try_receive`.
    auto woken = tracker.next_change();
    tracker.enqueue(sender, ThreadStarted{"c2", "p", std::nullopt});
    EXPECT_EQ(tracker.in_flight(), 1u);
    ASSERT_TRUE(woken.try_receive());
    auto failure = tracker.failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), "APPLICATION_ERROR");
    EXPECT_EQ(failure->detail(), "Codex child source persistence queue is full; exact JSONL identity was not committed");

    // A second failure, of another kind, is dropped.
    auto first = receiver.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->thread_id, "c1");
    tracker.complete_one();
    EXPECT_EQ(tracker.in_flight(), 0u);
    { auto gone = std::move(receiver); }
    // The receiver was destroyed with the scope above, so c3 meets a closed queue, yet the text of
    // the full queue remains.
    tracker.enqueue(sender, ThreadStarted{"c3", std::nullopt, std::nullopt});
    EXPECT_EQ(tracker.in_flight(), 0u);
    EXPECT_EQ(tracker.failure()->detail(),
              "Codex child source persistence queue is full; exact JSONL identity was not committed");
}

TEST(DescendantSourceTracker, ClosedQueueFirst) {
    auto [sender, receiver] = platform::async::channel<ThreadStarted>(4);
    // Closing is enough for a refusal, even while the receiver object exists.
    receiver.close();
    DescendantSourceTracker tracker;
    tracker.enqueue(sender, ThreadStarted{"c", std::nullopt, std::nullopt});
    EXPECT_EQ(tracker.in_flight(), 0u);
    EXPECT_EQ(tracker.failure()->detail(),
              "Codex child source observer stopped before its exact JSONL path was committed");
    // A failure recorded directly obeys the same rule: the earlier text stays.
    tracker.record_failure("Codex child source observer could not start");
    EXPECT_EQ(tracker.failure()->detail(),
              "Codex child source observer stopped before its exact JSONL path was committed");
}

} // namespace
} // namespace tovalo::agents::codex::app_server::client::session::descendant_sources
