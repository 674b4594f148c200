// The projection of one watched thread's notifications, handed over one at a
// time as the follower does: which turn is admitted, and what ends it.
#include "agents/codex/turns/watched_threads/fake_watch_fixture.hpp"
#include "agents/codex/turns/watched_threads/projection.hpp"
#include "chat/runs/live_timeline/subscriptions.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"

#include <gtest/gtest.h>

namespace tovalo::testing::watched {
namespace {

namespace notifications = codex::app_server::types::notifications;
using codex::app_server::types::terminal_failures::CodexAppServerTurnError;
using codex::app_server::types::terminal_failures::CodexAppServerTurnTerminalStatus;
using codex::app_server::types::terminal_failures::TerminalStatusKind;
using codex::turns::watched_threads::follower::CodexAppServerNotification;

// Plays the follower's part around the projection: it registers the pair ("child" in `session`),
// keeps the stop receiver and the timeline state, and passes notifications in directly. The tests
// can then look at the registry, the run events and the state after each one.
class WatchedProjection : public WatchedFakeTest {
protected:
    void SetUp() override {
        WatchedFakeTest::SetUp();
        watched_scenario(json::array(), family());
        auto [sender, receiver] = platform::async::watch_channel<bool>(false);
        // True means that this acquire created the entry. The sender now belongs to the registry,
        // and the receiver kept below shows whether the registry signals a stop.
        ASSERT_TRUE(threads->acquire_watched_thread({session, "child"}, std::move(sender)));
        stop.emplace(std::move(receiver));
        // Takes over the claim that the acquire above already counted, without adding another;
        // resetting the pointer gives it up.
        claim = threads->claim_for({session, "child"});
        state.emplace(on_caller(codex::turns::watched_threads::follower::subscription::prepare_watched_timeline(
            app, session, "child")));
    }
    // Giving up the claim changes the registry, so it comes before the base fixture is torn down.
    // A test that has already reset it is fine, since resetting an empty pointer does nothing.
    void TearDown() override {
        claim.reset();
        state.reset();
        WatchedFakeTest::TearDown();
    }
    // Each call gets the same `state`, so pending text and the current item carry over from one
    // notification to the next. The watched thread is fixed to "child", while the notification may
    // name another one.
    void apply(CodexAppServerNotification notification) {
        on_caller(codex::turns::watched_threads::projection::apply_watched_thread_notification(
            std::move(notification), session, "child", std::string("/p"), app, *state));
    }
    static CodexAppServerNotification completed(std::string turn, std::optional<TerminalStatusKind> status,
                                                std::optional<CodexAppServerTurnError> error = std::nullopt) {
        std::optional<CodexAppServerTurnTerminalStatus> terminal;
        if (status) terminal = CodexAppServerTurnTerminalStatus{*status, {}};
        return {notifications::TurnCompleted{"child", std::move(turn), terminal, std::move(error)}};
    }
    // Sums all three ways a turn can end, so a second settlement is noticed even if it came out
    // under a different event name.
    std::size_t terminal_events() {
        return run_events("completed").size() + run_events("failed").size() + run_events("aborted").size();
    }

    std::optional<platform::async::WatchReceiver<bool>> stop;
    std::unique_ptr<codex::turns::watched_threads::WatchedThreadClaim> claim;
    std::optional<codex::turns::watched_threads::follower::WatchedTimelineState> state;
};

// Follows three turns through one state: "u1" fails, "u2" is aborted and "u3" completes. The event
// counts build up across the test, so the order of the steps matters.
TEST_F(WatchedProjection, OneTurnAtATimeAndEachSettledOnce) {
    // Another thread's notification, and a thread-level one, admit nothing.
    apply({notifications::AgentMessageDelta{"root", "u0", "m0", "x"}});
    apply({notifications::ThreadStatusChanged{"child", {}}});
    EXPECT_EQ(threads->active_turn_id(session, "child"), std::nullopt);

    // A file change without changes still activates its turn.
    apply({notifications::FileChangePatchUpdated{"child", "u1", "f1", {}}});
    EXPECT_EQ(threads->active_turn_id(session, "child"), "u1");
    // Turn B is ignored while A runs, its completion included.
    apply({notifications::AgentMessageDelta{"child", "u2", "m2", "ignored"}});
    apply(completed("u2", TerminalStatusKind::Completed));
    EXPECT_EQ(threads->active_turn_id(session, "child"), "u1");
    // The early completion of "u2" is dropped without marking that turn as settled, which is why
    // "u2" can still be admitted further down.
    EXPECT_EQ(terminal_events(), 0u);

    // Gives the timeline some text and a current item, without which the checks for an empty
    // timeline below would prove nothing.
    apply({notifications::AgentMessageDelta{"child", "u1", "m1", "hello"}});
    apply(completed("u1", TerminalStatusKind::Failed, CodexAppServerTurnError{"boom", "overloaded"}));
    ASSERT_EQ(run_events("failed").size(), 1u);
    EXPECT_EQ(run_events("failed")[0].value("error", ""), "boom");
    EXPECT_EQ(run_events("failed")[0].value("agentErrorInfo", ""), "overloaded");
    EXPECT_EQ(run_events("failed")[0].value("runId", ""), "child");
    EXPECT_EQ(threads->active_turn_id(session, "child"), std::nullopt);
    // The timeline starts empty for the next turn.
    EXPECT_TRUE(state->timeline.pending_assistant_text.empty());
    EXPECT_FALSE(state->timeline.current_assistant_item_id);

    // A duplicate completion of the settled turn is not admitted.
    apply(completed("u1", TerminalStatusKind::Failed));
    // Still the one failure from above: the registry remembers the turn settled last and refuses
    // to begin it again.
    EXPECT_EQ(terminal_events(), 1u);

    // Token usage activates the next turn; interrupted ends it as aborted, no status as completed.
    apply({notifications::TokenUsageUpdated{"child", "u2", json::object()}});
    EXPECT_EQ(threads->active_turn_id(session, "child"), "u2");
    apply(completed("u2", TerminalStatusKind::Interrupted));
    EXPECT_EQ(run_events("aborted").size(), 1u);
    apply({notifications::TurnActivity{"child", "u3"}});
    apply(completed("u3", std::nullopt));
    ASSERT_EQ(run_events("completed").size(), 1u);
    EXPECT_EQ(run_events("completed")[0].value("turnId", ""), "u3");
    // The fixture still holds its claim, so settling three turns doesn't stop the follower.
    EXPECT_FALSE(stop->has_changed());
}

// Where the first emission after `from` whose payload holds `text` is; none without one.
std::optional<std::size_t> emitted_at(const std::vector<RecordedEmit>& emitted, std::size_t from,
                                      const std::string& text) {
    // A plain substring search in the serialized JSON, so `text` has to be written as it appears
    // there, quotes included. A `from` at or past the end finds nothing.
    for (std::size_t at = from; at < emitted.size(); ++at) {
        if (emitted[at].payload_json.find(text) != std::string::npos) return at;
    }
    return std::nullopt;
}

TEST_F(WatchedProjection, APatchUpdateEmitsARowOnlyWithChanges) {
    // The live rows of the child's timeline, as written before any window hears of them.
    auto live_rows = [&] {
        const auto overlay =
            db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(pool_).load(session, "child");
        // An ASSERT can't be used in a lambda that returns a value, so a failed load is recorded
        // here and then counted as zero rows.
        EXPECT_TRUE(overlay) << overlay.error().to_string();
        return overlay ? overlay->blocks.size() : 0u;
    };
    struct Case {
        std::vector<json> changes;
        bool emits;
    } cases[] = {
        {{}, false},
        {{json{{"path", "a.txt"}, {"kind", {{"type", "add"}}}, {"diff", "x\n"}}}, true},
    };
    // Both cases use the same turn and item, and rows stay once written. The empty update
    // therefore has to come first, or it would find the row of the other case.
    for (const auto& c : cases) {
        apply({notifications::FileChangePatchUpdated{"child", "u1", "f1", c.changes}});
        EXPECT_EQ(threads->active_turn_id(session, "child"), "u1") << c.changes.size();
        EXPECT_EQ(live_rows() != 0, c.emits) << c.changes.size();
    }
}

TEST_F(WatchedProjection, TextStillPendingIsEmittedBeforeTheTerminalEvent) {
    // A window follows the child, so that its live rows reach the windows.
    namespace subscriptions = chat::runs::live_timeline::subscriptions;
    // The stream state outlives a single test, so it is cleared before this one as well as after
    // it.
    chat::runs::stream_events::reset_chat_stream_state_for_tests();
    subscriptions::register_pending_live_timeline_replacement("main", "sub-1");
    ASSERT_TRUE(subscriptions::commit_pending_live_timeline_replacement(
        "main", "sub-1", subscriptions::DesktopLiveTimelineSubscription{"sub-1", session, "child", nullptr}));
    // A destructor does the cleanup because a failing ASSERT returns early, and the subscription
    // would otherwise leak into later tests.
    struct Forget {
        ~Forget() {
            subscriptions::reset_desktop_live_timeline_subscriptions_for_tests();
            chat::runs::stream_events::reset_chat_stream_state_for_tests();
        }
    } forget;
    // The first delta goes out at once; the second, within the throttle, waits.
    apply({notifications::AgentMessageDelta{"child", "u1", "m1", "Hel"}});
    apply({notifications::AgentMessageDelta{"child", "u1", "m1", "lo there"}});
    // Marks where the emissions caused by the completion begin.
    const auto before = recording->emitted().size();
    // Emissions carry the joined text, "Hel" + "lo there". If it were already out, the check of
    // the order below would say nothing about the flush at the end of the turn.
    ASSERT_FALSE(emitted_at(recording->emitted(), 0, "Hello there")) << "the second delta was not held back";
    apply(completed("u1", TerminalStatusKind::Completed));
    const auto emitted = recording->emitted();
    const auto text = emitted_at(emitted, before, "Hello there");
    const auto terminal = emitted_at(emitted, before, "\"event\":\"completed\"");
    ASSERT_TRUE(text);
    ASSERT_TRUE(terminal);
    // Both positions index the same snapshot, so the smaller one was emitted first.
    EXPECT_LT(*text, *terminal);
}

// The claim goes while "u1" is running, so removing the entry is left to the completion that
// settles the turn.
TEST_F(WatchedProjection, TheLastTurnSettledWithoutClaimsStopsTheFollower) {
    apply({notifications::AgentMessageDelta{"child", "u1", "m1", "hello"}});
    claim.reset();
    // Zero claims means that the entry still exists, kept by its active turn; `std::nullopt` below
    // means that it is gone.
    EXPECT_EQ(threads->claims_of(session, "child"), 0u);
    apply(completed("u1", TerminalStatusKind::Completed));
    EXPECT_EQ(threads->claims_of(session, "child"), std::nullopt);
    // The value itself became true, which is more than the channel closing because its sender was
    // dropped.
    EXPECT_TRUE(stop->borrow());
    // The run event is still sent although nobody held a claim when the turn ended.
    EXPECT_EQ(run_events("completed").size(), 1u);
}

} // namespace
} // namespace tovalo::testing::watched
