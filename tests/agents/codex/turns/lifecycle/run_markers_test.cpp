// The Codex run markers with the real turn registry behind them, as the chat
// run registry asks for them: which runs a Codex turn keeps, when it vetoes a
// reclaim, goal progress as activity, send results and transcript outcomes.
#include "agents/codex/runs/app_server_runs.hpp"

#include "agents/codex/runs/cancellation.hpp"
#include "agents/codex/runs/child_thread_routing.hpp"
#include "agents/codex/runs/transcript_run_outcome.hpp"
#include "agents/codex/turns/lifecycle/run_markers.hpp"
#include "agents/codex/turns/lifecycle/turn_start.hpp"
#include "lifecycle_testing.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tovalo::agents::codex::runs {
namespace {

using namespace std::chrono_literals;
using turns::lifecycle::testing_support::LifecycleTest;
namespace registry = chat::runs::registry;

// Adds nothing to the base fixture, which supplies the session, the client, the clock and the
// helpers that begin runs and keep turns registered.
class CodexRunMarkers : public LifecycleTest {};

TEST_F(CodexRunMarkers, ClearingAnotherRunLeavesMarkerAndProgress) {
    const auto run = begin_run(session);
    app_server_runs::mark_codex_app_server_run_active(session, run);
    app_server_runs::record_codex_goal_progress(session, run, 10, registry::chat_run_clock_ms());
    ASSERT_TRUE(app_server_runs::observed_codex_goal_progress(session));
    // The clear names a run that does not hold the marker, so it must change nothing. Otherwise a
    // late cleanup of an old run could wipe the state of its successor.
    app_server_runs::clear_codex_app_server_run(session, "other-run");
    EXPECT_EQ(app_server_runs::codex_app_server_run_marker(session), run);
    EXPECT_TRUE(app_server_runs::observed_codex_goal_progress(session));
    // The matching clear removes the marker and the goal progress together.
    app_server_runs::clear_codex_app_server_run(session, run);
    EXPECT_FALSE(app_server_runs::codex_app_server_run_marker(session));
    EXPECT_FALSE(app_server_runs::observed_codex_goal_progress(session));
}

// Walks one session through the conditions of a veto, changing one at a time: an active turn must
// exist, it must belong to the run asked about, and the marker must name that run too.
TEST_F(CodexRunMarkers, ReclaimIsVetoedOnlyByAnActiveTurnOfTheRunWithTheMarkerOnIt) {
    const auto run = begin_run(session);
    app_server_runs::mark_codex_app_server_run_active(session, run);
    EXPECT_FALSE(app_server_runs::codex_turn_vetoes_reclaim(session, run)) << "no active turn";
    // Adds the missing condition: the marker was there before, and with the turn registered the
    // veto holds.
    keep_turn(session, run, "t", "u");
    EXPECT_TRUE(app_server_runs::codex_turn_vetoes_reclaim(session, run));
    EXPECT_FALSE(app_server_runs::codex_turn_vetoes_reclaim(session, "other-run"));
    // Marking replaces the marker unconditionally, unlike the restore in the next test. The turn
    // of `run` is still registered, so the lost veto comes from the marker alone.
    app_server_runs::mark_codex_app_server_run_active(session, "run-b");
    EXPECT_FALSE(app_server_runs::codex_turn_vetoes_reclaim(session, run)) << "the marker names another run";
    // The clear has to name "run-b", the marker's present holder; a clear naming `run` would leave
    // it in place.
    app_server_runs::clear_codex_app_server_run(session, "run-b");
    EXPECT_FALSE(app_server_runs::codex_turn_vetoes_reclaim(session, run)) << "no marker";
}

TEST_F(CodexRunMarkers, ARestoreKeepsAnotherRunsMarkerAndStillRecordsThePrimaryOperation) {
    const auto run = begin_run(session);
    app_server_runs::mark_codex_app_server_run_active(session, "run-b");
    // The capture spans just the restore, so the message found below can only come from that call.
    platform::log::capture_start();
    app_server_runs::restore_codex_app_server_run(session, run, "op-7");
    const auto log = platform::log::capture_take();
    EXPECT_EQ(app_server_runs::codex_app_server_run_marker(session), "run-b");
    EXPECT_NE(log.find("Refused to restore app-server marker for run '" + run + "' in session '" + session +
                       "': run 'run-b' is already marked active"),
              std::string::npos)
        << log;
    // Marker and primary operation are handled separately: the refusal of the first does not stop
    // the second, because `run` is still the session's active run.
    EXPECT_EQ(registry::active_chat_run_primary_operation_id(session), "op-7");
    // Another run active in the session: nothing changes.
    const auto other = fresh("s-");
    // In this second session the restore names "run-z" while `other_run` is active, so neither a
    // marker nor an operation id may appear.
    const auto other_run = begin_run(other);
    app_server_runs::restore_codex_app_server_run(other, "run-z", "op-z");
    EXPECT_FALSE(app_server_runs::codex_app_server_run_marker(other));
    EXPECT_EQ(registry::active_chat_run_id(other), other_run);
    EXPECT_FALSE(registry::active_chat_run_primary_operation_id(other));
    // "run-b" was never begun as a run, so the test removes its marker itself.
    app_server_runs::clear_codex_app_server_run(session, "run-b");
}

// Two values are involved: the goal's own updatedAt (100, 99, 101, 102), which decides whether
// there was progress, and the observation time, which becomes the run's `updated_at` if it is
// later.
TEST_F(CodexRunMarkers, GoalProgressCountsOnlyWhenItAdvancesAndNeverMovesTimeBack) {
    const auto run = begin_run(session);
    // All times below are offsets in milliseconds from this value, so 10000 equals the 10 s the
    // clock is advanced.
    const auto started = registry::peek_active_chat_run(session)->updated_at;
    clock->advance(10s);
    app_server_runs::record_codex_goal_progress(session, run, 100, started + 10000);
    EXPECT_EQ(registry::peek_active_chat_run(session)->updated_at, started + 10000) << "the first observation counts";
    // The observation is 10 s newer but the goal still says 100, so polling an idle goal doesn't
    // keep its run looking alive.
    app_server_runs::record_codex_goal_progress(session, run, 100, started + 20000);
    EXPECT_EQ(registry::peek_active_chat_run(session)->updated_at, started + 10000) << "unchanged updatedAt";
    app_server_runs::record_codex_goal_progress(session, run, 99, started + 20000);
    EXPECT_EQ(registry::peek_active_chat_run(session)->updated_at, started + 10000) << "an older updatedAt";
    // 101 is greater than 100, so the run's time moves to the value passed in, +30 s, although the
    // test clock stands at +10 s.
    app_server_runs::record_codex_goal_progress(session, run, 101, started + 30000);
    EXPECT_EQ(registry::peek_active_chat_run(session)->updated_at, started + 30000) << "a larger one moves it to now";
    // The two values part here: 102 is stored as the newest goal value, while the time +5 s is
    // behind +30 s and is ignored.
    app_server_runs::record_codex_goal_progress(session, run, 102, started + 5000);
    EXPECT_EQ(registry::peek_active_chat_run(session)->updated_at, started + 30000) << "never backwards";
    EXPECT_EQ(app_server_runs::observed_codex_goal_progress(session)->goal_updated_at, 102);

    // 500 and +90 s would both count as an advance; they are dropped because the run isn't the
    // active one of this session.
    app_server_runs::record_codex_goal_progress(session, "other-run", 500, started + 90000);
    EXPECT_EQ(registry::peek_active_chat_run(session)->updated_at, started + 30000) << "not the session's run";
    EXPECT_EQ(app_server_runs::observed_codex_goal_progress(session)->goal_updated_at, 102);
}

TEST_F(CodexRunMarkers, ASendingResultCountsOnlyWithItsActiveTurn) {
    // The fixture keeps turn "u" on thread "t" registered; each case below is compared with that
    // pair.
    const auto run = begin_run(session);
    keep_turn(session, run, "t", "u");
    using chat::contracts::ChatSendResult;
    using chat::contracts::ChatSendStatus;
    struct Case {
        const char* name;
        ChatSendStatus status;
        // An empty string means different things in the two fields: an empty thread id counts as
        // not given and still matches, while an empty turn id never matches, just like a missing
        // one.
        std::optional<std::string> turn_id, thread_id;
        bool active;
    };
    const std::vector<Case> cases = {
        {"matching turn and thread", ChatSendStatus::Sending, "u", "t", true},
        {"matching turn, no thread", ChatSendStatus::Sending, "u", std::nullopt, true},
        {"matching turn, empty thread", ChatSendStatus::Sending, "u", "", true},
        {"another thread", ChatSendStatus::Sending, "u", "t2", false},
        {"another turn", ChatSendStatus::Sending, "u2", "t", false},
        {"no turn id", ChatSendStatus::Sending, std::nullopt, "t", false},
        {"empty turn id", ChatSendStatus::Sending, "", "t", false},
        {"not sending", ChatSendStatus::Sent, "u", "t", false},
    };
    // A new result is built for each case, so no field carries over; the name tells which case
    // failed.
    for (const auto& c : cases) {
        ChatSendResult result;
        result.status = c.status;
        result.turn_id = c.turn_id;
        result.thread_id = c.thread_id;
        EXPECT_EQ(turns::lifecycle::codex_send_result_has_active_turn(session, result), c.active) << c.name;
    }
}

TEST_F(CodexRunMarkers, FinishLeavesARunThatARegisteredOrStartingTurnHolds) {
    // Uses a session and guard of its own, because the test finishes the run itself.
    const auto s = fresh("s-");
    auto guard = registry::begin_chat_run_guard(s);
    ASSERT_TRUE(guard);
    const auto run = guard->run_id();
    {
        // The claim lives until the end of this block. While it is held, both finishing the run
        // and beginning its finalization are refused.
        auto start = turns::lifecycle::turn_start::claim_codex_app_server_turn_start(s, run, "t");
        ASSERT_TRUE(start);
        registry::finish_chat_run(s, run);
        EXPECT_EQ(registry::active_chat_run_id(s), run) << "a starting turn keeps its run";
        EXPECT_FALSE(registry::begin_chat_run_finalization(s, run));
    }
    keep_turn(s, run, "t", "u");
    // The guard's finish obeys the same rule as `finish_chat_run`: it leaves the run in place
    // while a turn is registered.
    guard->finish();
    EXPECT_EQ(registry::active_chat_run_id(s), run) << "a registered turn keeps its run";
    // Ends the registration, the last thing holding the run, so the same finish now succeeds.
    turns.back().guard.clear();
    registry::finish_chat_run(s, run);
    EXPECT_FALSE(registry::active_chat_run_id(s));
    EXPECT_FALSE(app_server_runs::codex_app_server_run_marker(s)) << "finishing clears the marker";
}

TEST_F(CodexRunMarkers, AStaleRunIsKeptWhileItsTurnAndMarkerNameIt) {
    const auto run = begin_run(session);
    keep_turn(session, run, "t", "u");  // marks it through the restore
    ASSERT_EQ(app_server_runs::codex_app_server_run_marker(session), run);
    // 90 s without activity is enough for the run to count as stale: the second reclaim below
    // succeeds with no further time passing. The first one therefore fails only because of the
    // turn.
    clock->advance(90s);
    EXPECT_FALSE(registry::reclaim_stale_chat_run_if_needed(session, registry::chat_run_clock_ms()));
    EXPECT_EQ(registry::active_chat_run_id(session), run);
    // With the turn gone the marker alone no longer protects the run.
    turns.back().guard.clear();
    platform::log::capture_start();
    EXPECT_TRUE(registry::reclaim_stale_chat_run_if_needed(session, registry::chat_run_clock_ms()));
    const auto log = platform::log::capture_take();
    EXPECT_NE(log.find("Reclaiming stale chat run '" + run + "'"), std::string::npos) << log;
    EXPECT_FALSE(app_server_runs::codex_app_server_run_marker(session)) << "the reclaim clears the marker";
}

struct FinishRace {
    // Stays empty if the registration is refused. The test reads it only after `done` has reached
    // 2, so it needs no lock.
    std::optional<turns::lifecycle::active_turns::RegisteredCodexAppServerTurn> turn;
    std::atomic<int> done{0};
};

// The strings are taken by value and live in the coroutine's frame. `race` is a bare pointer, so
// the caller must keep it alive until both tasks have counted themselves done.
platform::async::Task<void> finish_in_task(std::string session, std::string run, FinishRace* race) {
    registry::finish_chat_run(session, run);
    ++race->done;
    co_return;
}

platform::async::Task<void> register_for_race(std::shared_ptr<app_server::CodexAppServerClient> client,
                                              std::string session, std::string run, FinishRace* race) {
    if (auto r = turns::lifecycle::active_turns::register_codex_app_server_turn(client, session, run, "t", "u", {},
                                                                                nullptr)) {
        race->turn.emplace(std::move(*r));
    }
    // Counted after `turn` is stored, and also when the registration was refused, so the waiting
    // test always gets to its check instead of timing out.
    ++race->done;
    co_return;
}

TEST_F(CodexRunMarkers, ARunFinishingWhileATurnRegistersEndsWithBothOrNeither) {
    // Either the finish comes first (the registration restores the run) or the
    // registration does (the finish leaves the run): a registered turn always
    // has its run and marker.
    auto rt = tovalo::testing::make_runtime(nullptr, 4);
    // One round sees just one interleaving, so the race is repeated, each time with a fresh
    // session and run.
    for (int round = 0; round < 50; ++round) {
        const auto s = fresh("s-");
        auto guard = registry::begin_chat_run_guard(s);
        ASSERT_TRUE(guard);
        const auto run = guard->run_id();
        FinishRace race;
        platform::async::spawn(*rt, finish_in_task(s, run, &race));
        platform::async::spawn(*rt, register_for_race(client, s, run, &race));
        // Both tasks must have ended before `race.turn` is read and before `race` goes out of
        // scope.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return race.done.load() == 2; }));
        // The registration has to succeed in either order; a refusal because the run had already
        // finished would fail here.
        ASSERT_TRUE(race.turn) << "round " << round;
        EXPECT_EQ(registry::active_chat_run_id(s), run) << "round " << round;
        EXPECT_EQ(app_server_runs::codex_app_server_run_marker(s), run) << "round " << round;
        // The turn goes first: while it is registered, the finish on the next line would leave the
        // run in place.
        race.turn->guard.clear();
        guard->finish();
        EXPECT_FALSE(registry::active_chat_run_id(s));
    }
}

// Sets just the id and the origin, the two things the outcome tests below vary.
chat::presentation::models::timeline_blocks::ChatTimelineBlock activity_row(
    std::string id, chat::presentation::models::timeline_blocks::ChatTimelineBlockOrigin origin) {
    chat::presentation::models::timeline_blocks::ChatTimelineActivityBlock row;
    row.id = std::move(id);
    row.origin = origin;
    return {row};
}

TEST(CodexTranscriptOutcome, ReadsOnlyCanonicalRowsAndTheFirstMarkerWins) {
    using chat::presentation::models::timeline_blocks::ChatTimelineBlockOrigin;
    using app_server::types::terminal_failures::TerminalStatusKind;
    // Reads the outcome of turn "u" and reduces it to its kind, or to nothing if the rows hold no
    // outcome. An outcome of another type than TerminalStatus makes `std::get` throw, which fails
    // the test.
    const auto kind_of = [](const auto& rows) -> std::optional<TerminalStatusKind> {
        const auto outcome = transcript_run_outcome::transcript_run_outcome_status(rows, "u");
        if (!outcome) return std::nullopt;
        return std::get<app_server::types::turn_requests::turn_control::TerminalStatus>(outcome->value).status.kind;
    };
    const auto canonical = ChatTimelineBlockOrigin::Canonical;
    const auto live = ChatTimelineBlockOrigin::Live;
    // The id fits the turn, but a live row is not evidence of an end.
    EXPECT_EQ(kind_of(std::vector{activity_row("evt-task-complete::u", live)}), std::nullopt);
    EXPECT_EQ(kind_of(std::vector{activity_row("evt-task-complete::other", canonical)}), std::nullopt);
    // The live row comes first and is skipped, so the canonical failure behind it decides.
    EXPECT_EQ(kind_of(std::vector{activity_row("evt-task-complete::u", live),
                                  activity_row("evt-task-failed::u", canonical)}),
              TerminalStatusKind::Failed);
    // The same two markers appear below in reverse order with the other result: position decides,
    // and neither kind outranks the other.
    EXPECT_EQ(kind_of(std::vector{activity_row("evt-task-cancelled::u", canonical),
                                  activity_row("evt-task-complete::u", canonical)}),
              TerminalStatusKind::Interrupted);
    EXPECT_EQ(kind_of(std::vector{activity_row("evt-turn-aborted::u", canonical)}), TerminalStatusKind::Interrupted);
    EXPECT_EQ(kind_of(std::vector{activity_row("evt-task-complete::u", canonical),
                                  activity_row("evt-task-cancelled::u", canonical)}),
              TerminalStatusKind::Completed);
}

TEST(CodexChildThreadRouting, MirrorsApprovalsCompactionsCommandsAndPatchesInOrder) {
    using chat::contracts::ChatTimelineActivityMarkerKind;
    using chat::presentation::models::blocks::ChatPresentationActivityKind;
    namespace tb = chat::presentation::models::timeline_blocks;
    // Builds a row from what the routing may look at: the activity's kind, its marker and whether
    // an approval is present. The approval is default-constructed, so its mere presence is enough.
    const auto activity = [](std::string id, ChatPresentationActivityKind kind,
                             std::optional<ChatTimelineActivityMarkerKind> marker = std::nullopt,
                             bool approval = false) {
        tb::ChatTimelineActivityBlock row;
        row.id = std::move(id);
        row.activity.kind = kind;
        row.activity.marker_kind = marker;
        if (approval) row.approval = tb::ChatTimelineApproval{};
        return tb::ChatTimelineBlock{row};
    };
    tb::ChatTimelineUserBlock user;
    user.id = "user";
    // Nine rows, of which six are expected back: the user message, the reasoning and the
    // task-started event drop out. The two compaction events share the kind Event with the dropped
    // one, so the marker tells them apart.
    const std::vector<tb::ChatTimelineBlock> rows = {
        tb::ChatTimelineBlock{user},
        activity("patch", ChatPresentationActivityKind::Patch),
        activity("reasoning", ChatPresentationActivityKind::Reasoning),
        activity("approved-tool", ChatPresentationActivityKind::Tool, std::nullopt, true),
        activity("started", ChatPresentationActivityKind::Event, ChatTimelineActivityMarkerKind::TaskStarted),
        activity("compacting", ChatPresentationActivityKind::Event, ChatTimelineActivityMarkerKind::ContextCompacting),
        activity("command", ChatPresentationActivityKind::Command),
        activity("output", ChatPresentationActivityKind::CommandOutput),
        activity("compacted", ChatPresentationActivityKind::Event, ChatTimelineActivityMarkerKind::ContextCompacted),
    };
    std::vector<std::string> ids;
    // Collects the ids in the order returned; the vector comparison below therefore checks the
    // order as well as the selection.
    for (const auto& row : child_thread_routing::parent_progress_blocks(rows)) ids.push_back(row.id());
    EXPECT_EQ(ids, (std::vector<std::string>{"patch", "approved-tool", "compacting", "command", "output", "compacted"}));
}

} // namespace
} // namespace tovalo::agents::codex::runs
