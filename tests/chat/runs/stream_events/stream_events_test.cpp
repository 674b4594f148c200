/*
 * Sends chat events through emit_chat_stream_event and checks which windows and which relay
 * receive them, in what order and with what numbers. Rows ("blocks") are held back per thread for
 * kBlocksFlushDelay and then go to the windows subscribed to that thread, while the relay gets its
 * copy at once. Other events go to every window without delay, and rows still pending leave ahead
 * of them. The shell records each emit, and the clock moves when a test advances it, so the flush
 * delay is under the test's control. Successful row deliveries are also read back from the
 * observability snapshot.
 */
#include "chat/runs/live_stream_fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tovalo::chat::runs::stream_events {
namespace {

using namespace std::chrono_literals;
using testing::LiveStreamTest;
using testing::ShellEmit;
using testing::eventually;

nlohmann::json parsed(const ShellEmit& emit) { return nlohmann::json::parse(emit.payload_json); }

class ChatStreamTest : public LiveStreamTest {
protected:
    void SetUp() override {
        // GoogleTest does not call an overridden base SetUp by itself, and the session is added to
        // what the base has set up.
        LiveStreamTest::SetUp();
        add_claude_session("s1");
    }

    // (label, subscription id, stream revision, overlay revision) of each delivery of live rows.
    struct Delivery {
        std::string label;
        std::string subscription;
        std::uint64_t stream_revision;
        std::uint64_t overlay_revision;
        // Lets a test compare whole lists of deliveries in a single expectation.
        bool operator==(const Delivery&) const = default;
    };
    // Built anew from the shell's record on each call, in emit order. The subscription id and
    // stream revision are put in on delivery, whereas the overlay revision comes from the payload
    // the test sent, so the pair shows which state went out under which number.
    std::vector<Delivery> deliveries() const {
        std::vector<Delivery> out;
        for (const auto& emit : events(kChatStreamEvent)) {
            auto payload = parsed(emit);
            if (payload["event"] != "blocks") continue;
            out.push_back({emit.label, payload["subscriptionId"], payload["streamRevision"],
                           payload["liveOverlay"]["revision"]});
        }
        return out;
    }
};

TEST_F(ChatStreamTest, RowsNoWindowFollowsReachOnlyARelayWithInterest) {
    auto relay = link();
    relay->grant_interest("s1");
    relay->grant_interest("s2", -1s);  // already expired
    // The one window follows a different session, so rows for "s1" have no reader on the desktop.
    ASSERT_TRUE(subscribe("main", "sub", "other"));

    emit_chat_stream_event(*shell_, blocks("s1", std::nullopt, 3));
    emit_chat_stream_event(*shell_, blocks("s2", std::nullopt, 3));
    // A blank session id belongs to no session: this event reaches neither a window nor the relay,
    // and the relay's count below stays at 1.
    emit_chat_stream_event(*shell_, blocks(" ", std::nullopt, 3));

    auto admitted = relay->admitted();
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0].event, "chat:timeline-updated");
    EXPECT_EQ(admitted[0].payload, blocks("s1", std::nullopt, 3)) << "an unchanged copy";
    EXPECT_TRUE(admitted[0].include_control);
    // Nothing pending: no flush was scheduled, and a later event drains nothing.
    EXPECT_EQ(platform::async::Runtime::global().manual_sleepers(), 0u);
    emit_chat_stream_event(*shell_, {{"event", "agent-threads"}, {"appSessionId", "s1"}});
    EXPECT_TRUE(deliveries().empty());
    // Equal to a default snapshot, so the ledger saw no delivery at all.
    EXPECT_EQ(live_delivery_observability_snapshot(), LiveDeliveryObservabilitySnapshot{});
}

TEST_F(ChatStreamTest, EveryOtherEventGoesToEveryWindowAndOnlyWellFormedLifecycleEventsGetAProgressSummary) {
    auto relay = link();
    relay->grant_interest("s1");
    // `progress` is the summary expected beside the event itself; left empty, the event must go
    // out without one.
    struct Case {
        std::string name;
        nlohmann::json payload;
        std::optional<nlohmann::json> progress;
    };
    // A summary needs a lifecycle event with a run id and a timestamp that is an integer within 64
    // signed bits: -7 passes, while 5.5 and 2^64 - 1 do not. Ids are trimmed, so " r1 " becomes
    // "r1", and an operation id that is blank after trimming is left out.
    const std::vector<Case> cases = {
        {"started, trimmed, with an operation",
         {{"event", "started"}, {"appSessionId", " s1 "}, {"runId", " r1 "}, {"timestamp", 5}, {"operationId", " op "}},
         nlohmann::json{{"appSessionId", "s1"}, {"event", "started"}, {"runId", "r1"}, {"timestamp", 5}, {"operationId", "op"}}},
        {"completed with a blank operation",
         {{"event", "completed"}, {"appSessionId", "s1"}, {"runId", "r1"}, {"timestamp", -7}, {"operationId", " "}},
         nlohmann::json{{"appSessionId", "s1"}, {"event", "completed"}, {"runId", "r1"}, {"timestamp", -7}}},
        {"completed without a run", {{"event", "completed"}, {"appSessionId", "s1"}, {"timestamp", 5}}, std::nullopt},
        {"completed with a float timestamp",
         {{"event", "completed"}, {"appSessionId", "s1"}, {"runId", "r1"}, {"timestamp", 5.5}}, std::nullopt},
        {"aborted with a timestamp beyond 64 signed bits",
         {{"event", "aborted"}, {"appSessionId", "s1"}, {"runId", "r1"}, {"timestamp", 18446744073709551615ULL}},
         std::nullopt},
        {"runtime", {{"event", "runtime"}, {"appSessionId", "s1"}, {"runId", "r1"}, {"timestamp", 5}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The records grow over the whole test, so each case is judged by what it adds to them.
        const auto streams_before = events(kChatStreamEvent).size();
        const auto progress_before = events(kChatProgressEvent).size();
        const auto relayed_before = relay->admitted().size();
        emit_chat_stream_event(*shell_, c.payload);

        auto streams = events(kChatStreamEvent);
        ASSERT_EQ(streams.size(), streams_before + 1);
        EXPECT_EQ(streams.back().label, "") << "to every window";
        // The event itself goes out as it was given, with the spaces around its ids; trimming
        // affects the summary alone.
        EXPECT_EQ(parsed(streams.back()), c.payload);
        auto progress = events(kChatProgressEvent);
        if (c.progress) {
            ASSERT_EQ(progress.size(), progress_before + 1);
            EXPECT_EQ(progress.back().label, "");
            EXPECT_EQ(parsed(progress.back()), *c.progress);
        } else {
            EXPECT_EQ(progress.size(), progress_before);
        }
        // Interest was granted for "s1", and the first case carries " s1 ", so the relay's lookup
        // must use the trimmed id even though the payload it gets is unchanged.
        ASSERT_EQ(relay->admitted().size(), relayed_before + 1);
        EXPECT_EQ(relay->admitted().back().payload, c.payload);
    }
}

TEST_F(ChatStreamTest, OnlyWellFormedOverlaysAreRelayedAndTheDesktopIsUnaffected) {
    auto relay = link();
    relay->grant_interest("s1");
    ASSERT_TRUE(subscribe("main", "sub", "s1"));
    // Takes the overlay as it is, so that malformed ones reach the code under test unaltered.
    auto with_overlay = [](nlohmann::json overlay) {
        return nlohmann::json{{"event", "blocks"}, {"appSessionId", "s1"}, {"liveOverlay", std::move(overlay)}};
    };
    const auto rows = nlohmann::json::array();
    struct Case {
        std::string name;
        nlohmann::json overlay;
        bool relayed;
    };
    // The overlay must have exactly the three members, with `blocks` an array. Both numbers must
    // be integers of at most 2^53 - 1 = 9007199254740991, the largest a JavaScript number holds
    // safely. The epoch may be 0, while the revision has to be at least 1.
    const std::vector<Case> cases = {
        {"well formed", {{"settlementEpoch", 0}, {"revision", 1}, {"blocks", rows}}, true},
        {"largest safe values", {{"settlementEpoch", 9007199254740991ULL}, {"revision", 9007199254740991ULL}, {"blocks", rows}}, true},
        {"a fourth member", {{"settlementEpoch", 0}, {"revision", 2}, {"blocks", rows}, {"formatVersion", 4}}, false},
        {"revision 0", {{"settlementEpoch", 0}, {"revision", 0}, {"blocks", rows}}, false},
        {"revision 2^53", {{"settlementEpoch", 0}, {"revision", 9007199254740992ULL}, {"blocks", rows}}, false},
        {"epoch 2^53", {{"settlementEpoch", 9007199254740992ULL}, {"revision", 3}, {"blocks", rows}}, false},
        {"negative epoch", {{"settlementEpoch", -1}, {"revision", 3}, {"blocks", rows}}, false},
        {"fractional revision", {{"settlementEpoch", 0}, {"revision", 3.5}, {"blocks", rows}}, false},
        {"blocks not a list", {{"settlementEpoch", 0}, {"revision", 3}, {"blocks", nlohmann::json::object()}}, false},
        {"missing blocks", {{"settlementEpoch", 0}, {"revision", 3}, {"other", rows}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto relayed_before = relay->admitted().size();
        const auto delivered_before = deliveries().size();
        emit_chat_stream_event(*shell_, with_overlay(c.overlay));
        // Checked before the clock moves, because the relay's copy does not wait for the flush.
        EXPECT_EQ(relay->admitted().size(), relayed_before + (c.relayed ? 1 : 0));
        // Each case is flushed before the next begins. Otherwise the overlays would coalesce and
        // there would not be one delivery for each case, malformed ones included.
        advance(kBlocksFlushDelay, 1);
        ASSERT_TRUE(eventually([&] { return deliveries().size() == delivered_before + 1; }));
    }
}

TEST_F(ChatStreamTest, PendingRowsFlushAfterTheDelayAsOneDeliveryOfTheNewestState) {
    ASSERT_TRUE(subscribe("main", "sub", "s1"));
    // A scheduled flush holds the application handle until it has ended.
    const auto shell_holders = shell_.use_count();
    emit_chat_stream_event(*shell_, blocks("s1", std::nullopt, 5));
    emit_chat_stream_event(*shell_, blocks("s1", std::nullopt, 6));
    emit_chat_stream_event(*shell_, blocks("s1", " ", 7));  // a blank thread is the session's own timeline
    advance(kBlocksFlushDelay - 1ms, 1);
    EXPECT_TRUE(tovalo::testing::still_asleep_within(platform::async::Runtime::global(), 1ms)) << "not before the delay";
    EXPECT_TRUE(deliveries().empty());
    // The last millisecond completes the delay; together with the check one step earlier this
    // fixes the moment of the flush.
    clock_->advance(1ms);
    // Waits for the flush to end rather than for a first delivery, so that a surplus second one
    // would be seen by the comparison below.
    ASSERT_TRUE(eventually([&] { return shell_.use_count() == shell_holders; }));
    // The three events took stream revisions 1, 2 and 3. One delivery leaves with the last number
    // and the last overlay, 7.
    EXPECT_EQ(deliveries(), (std::vector<Delivery>{{"main", "sub", 3, 7}}));
    auto s = live_delivery_observability_snapshot();
    EXPECT_EQ(s.successful_emitted_count, 1u);
    // The window has sent no receipt, so the delivery remains outstanding.
    EXPECT_EQ(s.outstanding_count, 1u);
    // The bytes counted are those of the serialized text handed to the window.
    EXPECT_EQ(s.successful_emitted_serialized_payload_bytes, events(kChatStreamEvent)[0].payload_json.size());
}

TEST_F(ChatStreamTest, ALifecycleEventFollowsEveryEarlierPendingRow) {
    ASSERT_TRUE(subscribe("main", "sub-a", "s1"));
    ASSERT_TRUE(subscribe("session-1", "sub-b", "s1", "t1"));
    const auto shell_holders = shell_.use_count();
    emit_chat_stream_event(*shell_, blocks("s1", std::nullopt, 4));
    emit_chat_stream_event(*shell_, blocks("s1", "t1", 9));
    emit_chat_stream_event(*shell_, {{"event", "completed"}, {"appSessionId", "s1"}, {"runId", "r1"}, {"timestamp", 1}});

    std::vector<std::pair<std::string, std::string>> order;
    // Read without moving the clock: the pending rows must have left during the call for the
    // "completed" event, not through their own flushes.
    for (const auto& emit : shell_->emitted()) order.emplace_back(emit.label, parsed(emit)["event"]);
    // Rows leave in the order of their revisions, the session's own timeline before thread "t1".
    // "completed" appears twice because both the stream event and its progress summary go to every
    // window.
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                         {"main", "blocks"}, {"session-1", "blocks"}, {"", "completed"}, {"", "completed"}}));
    // Their flushes find nothing left.
    advance(kBlocksFlushDelay, 2);
    // Both scheduled flushes have to end before the count, or a repeated delivery could arrive
    // after it unseen.
    ASSERT_TRUE(eventually([&] { return shell_.use_count() == shell_holders; }));
    EXPECT_EQ(deliveries().size(), 2u);
}

TEST_F(ChatStreamTest, WindowsOnOneThreadShareTheRevisionAndEachSeesRevisionsInOrder) {
    ASSERT_TRUE(subscribe("main", "sub-main", "s1", "t1"));
    ASSERT_TRUE(subscribe("session-1", "sub-one", "s1", "t1"));
    ASSERT_TRUE(subscribe("session-2", "sub-two", "s1"));
    // Traced through: thread "t1" takes revision 1, the session's own timeline 2, and the changed
    // rows of "t1" 3. The third event sends revision 1 to both windows on "t1" at once, and the
    // flushes then send 2 to one window and 3 to two, which makes five deliveries.
    emit_chat_stream_event(*shell_, blocks("s1", "t1", 1));
    emit_chat_stream_event(*shell_, blocks("s1", std::nullopt, 1));
    // Rows changed within one overlay revision: the first state leaves at once.
    emit_chat_stream_event(*shell_, blocks("s1", "t1", 1, nlohmann::json::array({{{"id", "changed"}}})));
    advance(kBlocksFlushDelay, 3);
    ASSERT_TRUE(eventually([&] { return deliveries().size() == 5; }));

    auto all = deliveries();
    std::vector<Delivery> thread_deliveries;
    for (const auto& d : all) {
        if (d.label != "session-2") thread_deliveries.push_back(d);
    }
    ASSERT_EQ(thread_deliveries.size(), 4u);
    // One state sent to two windows keeps one number, so the revision belongs to the state and not
    // to the single delivery.
    EXPECT_EQ(thread_deliveries[0].stream_revision, thread_deliveries[1].stream_revision);
    EXPECT_NE(thread_deliveries[0].subscription, thread_deliveries[1].subscription);
    for (const char* label : {"main", "session-1", "session-2"}) {
        // Numbers must rise within a window but may leave gaps: "main" sees 1 and then 3, since 2
        // went to the other timeline.
        std::uint64_t last = 0;
        for (const auto& d : all) {
            if (d.label != label) continue;
            EXPECT_GT(d.stream_revision, last) << label;
            last = d.stream_revision;
        }
    }
    // A multiset ignores the order among different windows, which the flushes do not fix here, yet
    // still shows a delivery made twice.
    std::multiset<std::pair<std::string, std::uint64_t>> seen;
    for (const auto& d : all) seen.emplace(d.label, d.stream_revision);
    EXPECT_EQ(seen, (std::multiset<std::pair<std::string, std::uint64_t>>{
                        {"main", 1}, {"session-1", 1}, {"session-2", 2}, {"main", 3}, {"session-1", 3}}));
}

TEST_F(ChatStreamTest, AWindowWhoseEmitFailsIsSkippedAndCountedNowhere) {
    ASSERT_TRUE(subscribe("main", "sub-main", "s1"));
    ASSERT_TRUE(subscribe("session-1", "sub-one", "s1"));
    shell_->fail_emits_to("main", AppError::shell_error("webview gone"));
    emit_chat_stream_event(*shell_, blocks("s1", std::nullopt, 2));
    // The lifecycle event pushes the pending rows out at once, so this test needs no clock.
    emit_chat_stream_event(*shell_, {{"event", "failed"}, {"appSessionId", "s1"}, {"runId", "r"}, {"timestamp", 1}});
    // The failure for "main" neither stops the loop over the windows nor uses up a number: the
    // other window gets revision 1 with overlay 2.
    EXPECT_EQ(deliveries(), (std::vector<Delivery>{{"session-1", "sub-one", 1, 2}}));
    auto s = live_delivery_observability_snapshot();
    EXPECT_EQ(s.successful_emitted_count, 1u);
    // This is the delivery to "session-1". The failed one must not stay behind as outstanding, nor
    // count as abandoned or censored.
    EXPECT_EQ(s.outstanding_count, 1u);
    EXPECT_EQ(s.abandoned_count + s.overflow_censored_count, 0u);
}

TEST_F(ChatStreamTest, ARefusingRelayLosesOnlyThatEvent) {
    auto relay = link();
    relay->grant_interest("s1");
    relay->refusal = AppError::network_error("Device link client not connected");
    emit_chat_stream_event(*shell_, {{"event", "runtime"}, {"appSessionId", "s1"}});
    // From here on the relay accepts events again. The refused one is not sent later, so just the
    // second is found below.
    relay->refusal.reset();
    emit_chat_stream_event(*shell_, {{"event", "runtime"}, {"appSessionId", "s1"}, {"runId", "second"}});
    ASSERT_EQ(relay->admitted().size(), 1u);
    EXPECT_EQ(relay->admitted()[0].payload["runId"], "second");
    // The desktop gets both events, as a refusal by the relay does not hold up the windows.
    EXPECT_EQ(events(kChatStreamEvent).size(), 2u);
}

} // namespace
} // namespace tovalo::chat::runs::stream_events
