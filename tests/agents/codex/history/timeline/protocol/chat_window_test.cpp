// The newest window of a Codex thread read from the scripted app-server: its
// fields, the failures of an unusable history, the child-thread target, the
// restart repair it starts without waiting, and the transcript fence that
// settles a run whose handler is gone.
#include "agents/codex/history/timeline/protocol/chat_window.hpp"
#include "agents/codex/history/timeline/protocol/window.hpp"

#include "agents/codex/history/timeline/protocol/window_fixture.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "chat/outbox/service/commands/drains.hpp"

namespace tovalo::agents::codex::history::timeline::protocol {
namespace {

using namespace testing_support;
using namespace std::string_literals;
namespace active_turns = turns::lifecycle::active_turns;
namespace registry = chat::runs::registry;

// Runs the window builder to its result for the tests below. Each call takes a fresh guard() and
// its own source, so one test can open several windows in a row against the same session and
// compare them.
class CodexChatWindow : public CodexWindowTest {
protected:
    Result<ChatLoadResult> window(ProtocolWindowSource s) {
        return on_caller(build_protocol_chat_window_result(guard(), std::move(s)));
    }
};

TEST_F(CodexChatWindow, TheNewestPageWithItsTokenAndACursorOnlyWhenOlderRowsExist) {
    histories({{"t", {{"envelopes", shown_rows(3)}}}});
    start();

    // Three rows fit in a page of ten, so the window reaches the start of the thread:
    // has_older_entries is false and no cursor is made.
    auto whole = window(source({}, 10));
    ASSERT_TRUE(whole) << text_of(whole);
    EXPECT_EQ(whole->boundary_token, token());
    EXPECT_EQ(whole->native_session_id, "t"s);
    EXPECT_EQ(whole->load_state, chat::contracts::ChatLoadState::Ready);
    EXPECT_EQ(whole->storage_format, chat::contracts::ChatStorageFormat::Indexed);
    EXPECT_EQ(whole->loaded_entries, 3u);
    EXPECT_FALSE(whole->has_older_entries);
    EXPECT_EQ(whole->oldest_cursor, std::nullopt);
    EXPECT_EQ(ids_of(whole->timeline), (std::vector<std::string>{"a1", "a2", "a3"}));
    // No run was begun, and this is the newest end of the thread, so the run, newer-side and
    // anchor fields have to stay empty.
    EXPECT_FALSE(whole->active_run || whole->runtime || whole->newer_cursor || whole->anchor_row ||
                 whole->anchor_notice);

    // With a page of two the window holds a2 and a3, and a1 is left behind the cursor.
    auto newest = window(source({}, 2));
    ASSERT_TRUE(newest) << text_of(newest);
    EXPECT_EQ(newest->loaded_entries, 2u);
    EXPECT_TRUE(newest->has_older_entries);
    ASSERT_TRUE(newest->oldest_cursor);
    // The cursor handed to the caller wraps the app-server's own one. It decodes only together
    // with a thread id, hence the "t" here.
    auto cursor = pagination::decode_thread_items_cursor("t", *newest->oldest_cursor);
    ASSERT_TRUE(cursor) << cursor.error().to_string();
    // "c2" counts from the newest row: two rows were taken, so the next older page starts at the
    // third, a1.
    EXPECT_EQ(cursor->cursor, "c2");
    EXPECT_EQ(cursor->history_source_token, token());
    // The cursor remembers the key of the window's first block. A page loaded before it uses that
    // key to say which row the older rows go in front of.
    EXPECT_EQ(cursor->prior_leading_block_key, keys_of(newest->timeline).front());
    EXPECT_EQ(cursor->revision, 0u);
}

TEST_F(CodexChatWindow, FourInvisiblePagesBeforeAnOlderCursorAreRefused) {
    // With pages of one item the scan reads h5, h4, h3 and h2 and then stops. The visible a1 is a
    // fifth page away, so there is an older cursor but no row to anchor it on, and the window is
    // refused instead of returned empty.
    histories({{"t", {{"envelopes", json::array({shown(1), hidden(2), hidden(3), hidden(4), hidden(5)})}}}});
    start();
    auto refused = window(source({}, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "External service error: thread/items/list returned an older page without a visible prepend anchor");
    EXPECT_EQ(item_requests().size(), 4u);
    // The refusal must leave the session without overlay rows.
    EXPECT_TRUE(overlay_keys(session_).empty());
}

TEST_F(CodexChatWindow, OnlyTheMainTimelineReportsTheSessionsActiveRun) {
    histories({{"t", {{"envelopes", shown_rows(2)}}}});
    start();
    // The run belongs to session_, not to a target. Both windows below are opened while it is
    // active, so any difference between them comes from the target alone.
    const auto run = begin_run();

    auto main = window(source());
    ASSERT_TRUE(main) << text_of(main);
    ASSERT_TRUE(main->active_run);
    EXPECT_EQ(main->active_run->run_id, run);
    EXPECT_EQ(main->active_run->app_session_id, session_);

    // Only the target changes here. The child window returns the same rows as the main one, which
    // shows that active_run is withheld because of the target and not because another history was
    // read.
    auto child = window(source("child-thread"));
    ASSERT_TRUE(child) << text_of(child);
    EXPECT_FALSE(child->active_run);
    EXPECT_EQ(ids_of(child->timeline), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(child->timeline, main->timeline);
}

TEST_F(CodexChatWindow, TheRestartRepairStartsInTheBackgroundAndTheWindowDoesNotWaitForIt) {
    histories({{"t", {{"envelopes", shown_rows(1)}}}});
    start();
    // Both repair permits taken: a repair that started waits for one.
    auto permits = restart::restart_overlay_repair_permits();
    // Holding both permits freezes the repair at a known point. Without this it could finish
    // before the checks below, and they could not tell a window that waited from one that did not.
    auto one = permits->try_acquire();
    auto two = permits->try_acquire();
    ASSERT_TRUE(one && two);

    auto opened = window(source());
    ASSERT_TRUE(opened) << text_of(opened);
    // The repair is already counted as repairing, yet it has not ended and has asked the registry
    // for nothing. The window therefore returned while the repair was still queued for a permit.
    EXPECT_EQ(restart::restart_reconciliation_sizes_for_tests().repairing, 1u);
    EXPECT_TRUE(repairs_ended().empty());
    EXPECT_TRUE(registry_->asked().empty()) << "the repair leased before it was admitted";

    one.reset();
    two.reset();
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !repairs_ended().empty(); })) << log();
    const auto ended = repairs_ended();
    ASSERT_EQ(ended.size(), 1u);
    // A repair is identified by session, target and source token. For the main timeline the target
    // id is the session id itself, so session_ appears twice.
    EXPECT_EQ(ended[0].first, (restart::RepairingTimelineTarget{session_, session_, token()}));
    EXPECT_EQ(ended[0].second, restart::RestartOverlayRepairTaskOutcome::Complete);
    EXPECT_EQ(registry_->asked(), std::vector<std::string>{std::string(kProfileA)});

    // Repaired for this source: the next window starts none.
    auto again = window(source());
    ASSERT_TRUE(again) << text_of(again);
    EXPECT_EQ(restart::restart_reconciliation_sizes_for_tests().repairing, 0u);
    EXPECT_EQ(repairs_ended().size(), 1u);
}

TEST(CodexWindowBlocksAfter, TheRowsAfterTheAnchorThenTheSecondList) {
    namespace lr = tovalo::testing::live_rows;
    // The rows differ in id alone, so the expected lists can be written as ids.
    auto row = [](const char* id) {
        return ChatTimelineBlock{lr::reply(id, "reply", 1, std::nullopt, std::nullopt,
                                           lr::ChatTimelineBlockOrigin::Canonical)};
    };
    const std::vector<ChatTimelineBlock> first{row("a"), row("b"), row("c")};
    const std::vector<ChatTimelineBlock> second{row("d")};
    // The key comes from the row itself and is not its bare id: a reply's key is its kind, a NUL
    // and the id, as the "agent-reply" case below spells out.
    const auto key = [&](std::size_t i) { return keys_of(first)[i]; };
    struct Case {
        const char* name;
        std::string anchor;
        bool with_second;
        std::vector<std::string> expected;
    };
    // With key(0) the anchor is row a, so b and c follow and then d from the second list. An
    // anchor that matches nothing contributes no row of the first list, but the second list is
    // still appended. The last case passes the id "b" where a key is needed, and it matches
    // nothing.
    const std::vector<Case> cases{
        {"a middle row", key(0), true, {"b", "c", "d"}},
        {"without a second list", key(0), false, {"b", "c"}},
        {"the last row", key(2), true, {"d"}},
        {"an unknown key", "agent-reply"s + '\0' + "zz", true, {"d"}},
        {"an id alone is no key", "b", false, {}},
    };
    for (const auto& c : cases) {
        // An absent second list is an empty optional, not an empty span. The span only views
        // `second`, which outlives the loop.
        std::optional<std::span<const ChatTimelineBlock>> then;
        if (c.with_second) then = std::span<const ChatTimelineBlock>(second);
        EXPECT_EQ(ids_of(window::blocks_after(first, c.anchor, then)), c.expected) << c.name;
    }
}

// A turn "turn-1" whose end the saved history holds.
json ended_turn_history() {
    // The summary carries the outcome: status completed, with a2 at ordinal 2 as the terminal
    // item. The ids and ordinals must agree with the two envelopes below.
    json summary = {{"turnId", "turn-1"},
                    {"status", "completed"},
                    {"startedAtMs", 1000},
                    {"startItemId", "a1"},
                    {"startItemUpdatedAtOrdinal", 1},
                    {"terminalItemId", "a2"},
                    {"terminalItemUpdatedAtOrdinal", 2}};
    json envelopes = json::array(
        {history_envelope("turn-1", 1, {{"type", "agentMessage"}, {"id", "a1"}, {"text", "first"}}),
         history_envelope("turn-1", 2, {{"type", "agentMessage"}, {"id", "a2"}, {"text", "second"}})});
    return {{"t", {{"envelopes", envelopes}, {"turnSummaries", json::array({summary})}}}};
}

// Each test starts with an active run and a registered turn while the saved history already says
// that the turn completed. Opening a window makes the fence notice this. What it does then depends
// on the receiving end in control_: it is open, full or dropped, and each test sets up one of
// these.
class CodexTranscriptFence : public CodexChatWindow {
protected:
    void SetUp() override {
        CodexChatWindow::SetUp();
        histories(ended_turn_history());
        start();
        // The run comes first because the turn is registered under its id. If registration fails,
        // the fatal assertion in SetUp keeps the test body from running, so the tests can use
        // control_ without a null check.
        run_ = begin_run();
        control_ = register_turn(run_);
        ASSERT_TRUE(control_);
        // The observer holds its own reference to the list, so a drain reported late still writes
        // into live memory.
        auto spawns = drain_spawns_;
        drain_observer_.emplace([spawns](const chat::outbox::service::commands::DrainSpawn& spawn) {
            std::lock_guard lock(spawns->mutex);
            spawns->sessions.push_back(spawn.session_id);
        });
    }
    void TearDown() override {
        // The observer goes before the base fixture is torn down, so that nothing is recorded
        // during the rest of the teardown.
        drain_observer_.reset();
        CodexChatWindow::TearDown();
    }

    // The handler has gone: its end of the channel is dropped.
    void close_channel() {
        // Moving the receiver into a local destroys it when this function returns, which closes
        // the channel for the sender. control_ still points at the emptied object, so no test
        // reads from it after this call.
        [[maybe_unused]] auto gone = std::move(*control_);
    }
    bool turn_registered() { return active_turns::active_codex_app_server_turn(session_).has_value(); }
    // False both when no run is active and when another run has taken the session.
    bool run_active() { return registry::active_chat_run_id(session_) == run_; }
    std::vector<std::string> drained() {
        // Drains may be reported from another thread, so the list is copied under the lock and the
        // caller works on the copy.
        std::lock_guard lock(drain_spawns_->mutex);
        return drain_spawns_->sessions;
    }
    bool wait_drained() {
        return tovalo::testing::eventually(
            [&] {
                // Looks for this session among the drains instead of counting them, and gives up
                // after five seconds.
                const auto sessions = drained();
                return std::ranges::find(sessions, session_) != sessions.end();
            },
            5000ms);
    }
    // A wake of the outbox and a repair hold the application handle until
    // they have ended: once it is back to `holders`, no drain is still to come.
    void settle_tasks(long holders) {
        // `holders` has to be read before the window is opened; a later count could already
        // include a task that is still running.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return app().use_count() == holders; })) << app().use_count();
    }
    void settle_repairs() { ASSERT_TRUE(tovalo::testing::eventually([] { return repairs_idle(); })); }
    // Builds the same kind of reply row that a run stores and takes its settlement key. The tests
    // use it both to script what the history shows and to name the overlay rows that should
    // remain.
    std::string run_key(const std::string& id) {
        return tovalo::testing::settled_run::block_of(ChatTimelineBlock{lr::reply(id, "reply", 1, id, run_)}, "t")
            .settlement.identity_key;
    }

    struct Spawns {
        std::mutex mutex;
        std::vector<std::string> sessions;
    };
    std::string run_;
    // Points at the receiver that register_turn hands out; the fixture does not own it.
    active_turns::TurnControlReceiver* control_ = nullptr;
    std::shared_ptr<Spawns> drain_spawns_ = std::make_shared<Spawns>();
    std::optional<chat::outbox::service::commands::ScopedDrainSpawnObserver> drain_observer_;
};

TEST_F(CodexTranscriptFence, AHandlerThatReadsItsChannelIsOnlySentTheOutcome) {
    auto opened = window(source());
    ASSERT_TRUE(opened) << text_of(opened);
    // One try_recv without waiting is enough, because the outcome is queued before the window is
    // returned.
    const auto control = control_->try_recv();
    ASSERT_TRUE(control);
    const auto* terminal = std::get_if<app_server::types::turn_requests::turn_control::TerminalStatus>(&control->value);
    ASSERT_TRUE(terminal);
    EXPECT_EQ(terminal->status.kind, app_server::types::terminal_failures::TerminalStatusKind::Completed);

    // A live handler is told the outcome and does the settling itself. The fence must not finalize
    // the run, write a marker or unregister the turn, and the window still reports the run as
    // active.
    EXPECT_TRUE(run_active());
    EXPECT_FALSE(registry::chat_run_is_finalizing(session_, run_));
    EXPECT_TRUE(turn_registered());
    EXPECT_EQ(marker_rows(run_), 0);
    ASSERT_TRUE(opened->active_run);
    EXPECT_EQ(opened->active_run->run_id, run_);
}

TEST_F(CodexTranscriptFence, AHandlerWithControlsQueuedSettlesItsOwnRun) {
    auto turn = active_turns::active_codex_app_server_turn(session_);
    ASSERT_TRUE(turn && turn->control);
    // Fills the channel to its last slot, so the fence finds it full rather than closed. A full
    // channel still has a handler behind it, and the run must be left to that handler.
    for (std::size_t i = 0; i < active_turns::kTurnControlCapacity; ++i) {
        app_server::types::turn_requests::CodexAppServerTurnControl queued{
            app_server::types::turn_requests::turn_control::TerminalStatus{}};
        ASSERT_TRUE(turn->control->try_send(std::move(queued))) << i;
    }
    const auto app_holders = app().use_count();
    auto opened = window(source());
    ASSERT_TRUE(opened) << text_of(opened);
    std::size_t queued = 0;
    while (control_->try_recv()) ++queued;
    // Exactly the queued controls come out, so the fence's own status was not added and did not
    // push one out.
    EXPECT_EQ(queued, active_turns::kTurnControlCapacity);
    EXPECT_TRUE(run_active());
    EXPECT_TRUE(turn_registered());
    EXPECT_EQ(marker_rows(run_), 0);
    // An empty drain list proves something only once the background tasks are over; checked
    // earlier, a drain could still be on its way.
    settle_tasks(app_holders);
    EXPECT_TRUE(drained().empty());
}

TEST_F(CodexTranscriptFence, WithTheHandlerGoneTheWindowSettlesTheRunUnderItsMarker) {
    // Live rows the saved page does not show itself: only the settled-run scan can clear them.
    store_run_rows(session_, run_, {"x1", "x2"});
    // The scripted history confirms both live rows as saved, so the reconciliation has a reason to
    // remove them.
    history_->answer("t", tovalo::testing::settled_run::showing({run_key("x1"), run_key("x2")}));
    // The first history scan waits until the test has seen the marker.
    history_->gate = std::make_shared<platform::async::AsyncMutex>();
    history_->gated_call = 1;
    // The lock is taken before the window is opened, so the first scan is certain to stop at the
    // gate.
    auto held = history_->gate->try_lock();
    ASSERT_TRUE(held && *held);
    close_channel();

    // Started without blocking, because the test has to look at the state while the scan is held.
    auto opening = tovalo::testing::start(*caller_, build_protocol_chat_window_result(guard(), source()));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !history_->questions().empty(); })) << log();
    // A question to the history means that the scan has begun. By then the marker must be stored
    // and the run marked as finalizing, so an interruption during the scan leaves a record of the
    // unfinished clean-up.
    EXPECT_EQ(marker_rows(run_), 1);
    EXPECT_TRUE(registry::chat_run_is_finalizing(session_, run_));
    held.reset();
    ASSERT_TRUE(tovalo::testing::eventually([&] { return opening.done(); })) << log();
    auto opened = opening.take();
    ASSERT_TRUE(opened) << text_of(opened);

    // After the gate opens the order completes: live rows removed, marker cleared, turn and run
    // ended, outbox woken. The window is built after that, so it reports no active run.
    EXPECT_TRUE(overlay_keys(session_).empty());
    EXPECT_EQ(marker_rows(run_), 0) << "the reconciled run's marker is cleared";
    EXPECT_FALSE(turn_registered());
    EXPECT_EQ(registry::active_chat_run_id(session_), std::nullopt);
    EXPECT_FALSE(opened->active_run);
    EXPECT_TRUE(wait_drained()) << log();
    EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
}

TEST_F(CodexTranscriptFence, AMarkerThatExistsStaysOneRowAndAFailedReconciliationKeepsIt) {
    // The marker is already there when the fence tries to record it. The count must stay at one,
    // and the existing row must not be taken for a failed write.
    ASSERT_TRUE(overlays_.record_pending_settled_run_reconciliation(session_, run_));
    store_run_rows(session_, run_, {"x1"});
    history_->answer("t", tovalo::testing::settled_run::failing(AppError::external_service_error("history gone")));
    close_channel();

    auto opened = window(source());
    ASSERT_TRUE(opened) << text_of(opened);
    // The window also starts a restart repair. Waiting for it makes the marker count final, since
    // the repair works on the same marker.
    settle_repairs();
    EXPECT_EQ(marker_rows(run_), 1);
    EXPECT_EQ(overlay_keys(session_), std::vector<std::string>{run_key("x1")});
    const auto text = log();
    EXPECT_NE(text.find("ERROR app::agents::codex::runs::transcript_run_outcome: Could not reconcile settled-run "
                        "overlay from transcript: source=transcript error=External service error: "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Could not persist"), std::string::npos) << text;
    // The run ends all the same: its clean-up is left to the restart repair.
    EXPECT_FALSE(turn_registered());
    EXPECT_EQ(registry::active_chat_run_id(session_), std::nullopt);
    EXPECT_TRUE(wait_drained());
}

TEST_F(CodexTranscriptFence, AMarkerThatCannotBeWrittenCancelsTheFinalization) {
    // The trigger makes the insert of a marker fail inside the database with a text that the log
    // can be searched for, while other tables stay writable.
    ASSERT_TRUE(world_.pool()->execute("CREATE TRIGGER refuse_marker BEFORE INSERT ON "
                                       "chat_pending_terminal_overlay_cleanups BEGIN SELECT RAISE(FAIL, 'marker "
                                       "refused'); END",
                                       {}));
    store_run_rows(session_, run_, {"x1"});
    close_channel();

    const auto app_holders = app().use_count();
    auto opened = window(source());
    ASSERT_TRUE(opened) << text_of(opened);
    const auto text = log();
    EXPECT_NE(text.find("ERROR app::agents::codex::runs::transcript_run_outcome: Could not persist settled-run overlay "
                        "cleanup authority: source=transcript error="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("marker refused"), std::string::npos) << text;
    // The marker is the condition for going on. Without it the history is not asked, the live row
    // stays, and the run returns to plain active with its turn still registered, although the
    // handler is gone.
    EXPECT_TRUE(history_->questions().empty()) << "nothing was reconciled without the marker";
    EXPECT_TRUE(run_active());
    EXPECT_FALSE(registry::chat_run_is_finalizing(session_, run_));
    EXPECT_TRUE(turn_registered());
    EXPECT_EQ(overlay_keys(session_), std::vector<std::string>{run_key("x1")});
    // As above, the tasks must have ended before an empty drain list counts as proof that the
    // outbox was not woken.
    settle_tasks(app_holders);
    EXPECT_TRUE(drained().empty());
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::protocol
