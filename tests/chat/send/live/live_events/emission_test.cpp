// One road for live rows: refusal of a blank run, normalization, the
// canonical thread, the active-run and child roads, the parent progress
// overlay, the refresh schedule and the one "blocks" payload per written target.
#include "chat/send/live/live_events/emission_fixture.hpp"
#include "chat/send/live/live_events/assistant.hpp"

#include "agents/codex/history/timeline/items/live/live_item.hpp"
#include "chat/runs/live_timeline/refresh/refresh.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::send::live::live_events::emission {
namespace {

namespace lr = tovalo::testing::live_rows;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock;
using nlohmann::json;
using presentation::models::blocks::ChatPresentationActivityKind;
using runs::live_timeline::refresh::LiveRefreshKey;
using runs::live_timeline::refresh::active_run_live_refresh_token;
using tovalo::testing::EmissionTest;

// Three of the refused cases below expect this line. It includes the level and the logging module,
// so a refusal reported from elsewhere or as a warning would not match.
constexpr std::string_view kNoAuthority =
    "ERROR app::chat::send::live::live_events::emission: Could not persist live timeline overlay before emission: "
    "Conflict: Live timeline persistence has no exact canonical thread authority";

// A substring match, so a test may give only the stable start of a line and leave out a variable
// ending.
bool logged(const std::string& log, std::string_view line) { return log.find(line) != std::string::npos; }

// Keeps the stored order, so comparing the result with a list checks order as well as membership.
// A row with no "id" throws and fails the test.
std::vector<std::string> stored_ids(const db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot& s) {
    std::vector<std::string> ids;
    for (const auto& block : s.blocks) ids.push_back(block.wire.at("id"));
    return ids;
}

// One run serves all cases, and nothing may be left behind by any of them: the relay's payload
// list is cumulative, so an emission from one case would fail it and the cases after it.
TEST_F(EmissionTest, RefusedOrEmptyBatchesRecordAndStreamNothing) {
    const auto run = begin_run();
    struct Case {
        const char* name;
        std::string run_id;
        Rows rows;
        std::optional<std::string> thread;
        std::optional<std::string> canonical;
        bool without_status;
        std::string_view log;  // empty: nothing logged at error level
    };
    // A command output row with neither detail nor contract error is dropped by normalization. The
    // output row built in AnOutputThatCannotBeOfferedIsRecordedWithItsBatch carries both and is
    // kept.
    Rows filtered{{lr::activity("out-1", ChatPresentationActivityKind::CommandOutput, 5, run)}};
    // Each case is sound except for one thing. The filtered batch also turns the run-status row
    // off, because that row would otherwise be emitted and the batch would not be empty. The blank
    // ids hold whitespace, so a plain test for an empty string would let them through.
    const std::vector<Case> cases{
        {"blank run id", " \t ", command_rows(run), std::nullopt, "thread-1", false,
         "ERROR app::chat::send::live::live_events::emission: Rejecting live timeline emission: live timeline blocks "
         "require a non-empty runId"},
        {"normalizes to nothing", run, filtered, std::nullopt, "thread-1", true, ""},
        {"blank canonical thread", run, command_rows(run), std::nullopt, "   ", false, kNoAuthority},
        {"no canonical thread known (the dispatcher knows no turn)", run, command_rows(run), std::nullopt, std::nullopt,
         false, kNoAuthority},
        {"blank canonical thread on the child road", run, command_rows(run), "child-1", " ", false, kNoAuthority},
    };
    for (const auto& c : cases) {
        // Discards what the previous case logged, so that its error cannot satisfy or spoil the
        // check on this one.
        take_log();
        emit(c.run_id, c.rows, c.thread, c.canonical, c.without_status);
        const auto log = take_log();
        if (c.log.empty()) {
            EXPECT_FALSE(logged(log, "ERROR")) << c.name << ": " << log;
        } else {
            EXPECT_TRUE(logged(log, c.log)) << c.name << ": " << log;
        }
        EXPECT_TRUE(relayed().empty()) << c.name;
        EXPECT_TRUE(stored(session).blocks.empty()) << c.name;
        EXPECT_TRUE(stored("child-1").blocks.empty()) << c.name;
        // A refused batch must not schedule a refresh either; the key uses the real run id,
        // including in the case that passes a blank one.
        EXPECT_FALSE(active_run_live_refresh_token(LiveRefreshKey::make(session, run, false))) << c.name;
    }
}

// Run id and canonical thread both arrive with surrounding whitespace and are stored trimmed. The
// given timestamp, 777, reaches the payload unchanged, and leaving out the thread id gives a JSON
// null rather than a missing key.
TEST_F(EmissionTest, ASurroundedRunIdEmitsUnderItsTrimmedIdOnTheSessionTimeline) {
    const auto run = begin_run();
    emit("  " + run + "\n", command_rows(run), std::nullopt, std::string(" thread-1 "), false, 777);

    const auto overlay = stored(session);
    EXPECT_EQ(stored_ids(overlay), (std::vector<std::string>{"cmd-1", "thinking-" + run}))
        << "the run-status row of the live run is added";
    EXPECT_EQ(overlay.blocks[0].settlement.canonical_thread_id, "thread-1") << "trimmed";
    const auto payloads = relayed();
    ASSERT_EQ(payloads.size(), 1u);
    // The whole object is compared, so an extra or missing key fails too. The expected overlay is
    // rebuilt from the database, which shows that the payload carries the persisted state,
    // run-status row included, and not just the rows passed in.
    EXPECT_EQ(payloads[0],
              (json{{"event", "blocks"},
                    {"appSessionId", session},
                    {"threadId", nullptr},
                    {"timestamp", 777},
                    {"liveOverlay", db_utils::live_timeline_overlay_repository::into_value(
                                        db_utils::live_timeline_overlay_repository::into_wire_snapshot(overlay))}}));
    EXPECT_TRUE(active_run_live_refresh_token(LiveRefreshKey::make(session, run, false)));
}

TEST_F(EmissionTest, AnUnchangedBatchSchedulesTheRefreshButStreamsNothing) {
    const auto run = begin_run();
    emit(run, command_rows(run), std::nullopt, "thread-1", true);
    ASSERT_EQ(relayed().size(), 1u);
    const auto revision = stored(session).revision;
    // Removes the refresh that the first emission scheduled. Without this the token check at the
    // end would pass even if the second emission scheduled nothing.
    runs::live_timeline::refresh::stop_active_run_live_refresh(session, run, false);

    // Identical rows leave the stored revision as it was, and with no new revision there is no
    // payload. The refresh is scheduled all the same, so scheduling must not depend on whether the
    // overlay changed.
    emit(run, command_rows(run), std::nullopt, "thread-1", true);
    EXPECT_EQ(relayed().size(), 1u) << "the windows already hold this overlay";
    EXPECT_EQ(stored(session).revision, revision);
    EXPECT_TRUE(active_run_live_refresh_token(LiveRefreshKey::make(session, run, false)));
}

TEST_F(EmissionTest, TheThreadIdChoosesTheRoad) {
    const auto run = begin_run();
    // The session's own id as thread: the active-run road, no child check.
    emit(run, command_rows(run), session);
    // The counter tells the two roads apart, since the stored rows alone would look alike. It
    // stays at zero when the thread equals the session and rises to one for "child-1".
    EXPECT_EQ(watched->child_checks, 0);
    auto payloads = relayed();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["threadId"], session) << "the caller's thread, as given";

    // Another thread: the child road; not a watched child, so recorded as on
    // the active-run road, for that thread.
    emit(run, command_rows(run, "cmd-2"), std::string("child-1"));
    EXPECT_EQ(watched->child_checks, 1);
    payloads = relayed();
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[1]["threadId"], "child-1");
    // Each target has its own overlay: cmd-2 goes to child-1 and cmd-1 stays with the session. The
    // run-status row appears in both, because the run is the active one on either road.
    EXPECT_EQ(stored_ids(stored("child-1")), (std::vector<std::string>{"cmd-2", "thinking-" + run}));
    EXPECT_EQ(stored_ids(stored(session)), (std::vector<std::string>{"cmd-1", "thinking-" + run}));
}

TEST_F(EmissionTest, AWatchedChildOfASessionRunningAnotherRunWritesNoParentOverlay) {
    const std::string thread = "th-w";
    const auto other_run = begin_run();
    // The run id, thread and canonical thread are all the child's id in the emission below, and
    // the scripted authority is granted for that same id. Leaving these entries out leads to the
    // refusal shown in ALostWatchedChildAuthorityIsARecordingFailure.
    watched->authorized.insert({session, thread, thread, thread});
    watched->child_authorized.insert({session, thread, thread, thread});
    watched_keys.push_back(thread);

    emit(thread, command_rows(thread), thread, thread);

    // The run-status row was not turned off, yet only the command row is stored, because the
    // child's run is not the session's active run.
    EXPECT_EQ(stored_ids(stored(thread)), std::vector<std::string>{"cmd-1"});
    EXPECT_TRUE(stored(session).blocks.empty());
    const auto payloads = relayed();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["threadId"], thread);
    EXPECT_TRUE(active_run_live_refresh_token(LiveRefreshKey::make(session, thread, true)))
        << "the watched child's own refresh";
    // The emission belongs to the child alone, so the session's own run must not get a refresh
    // from it.
    EXPECT_FALSE(active_run_live_refresh_token(LiveRefreshKey::make(session, other_run, false)));
}

TEST_F(EmissionTest, AWatchedChildOfTheActiveRunMirrorsItsProgressWithANullThread) {
    const std::string thread = "th-w";
    // Makes the child's id the id of the session's active run, and that match is what turns the
    // parent mirror on. No guard is held for a restored run, so TearDown finishes it through the
    // registry list.
    ASSERT_TRUE(runs::registry::restore_chat_run(session, thread));
    watched->authorized.insert({session, thread, thread, thread});
    watched->child_authorized.insert({session, thread, thread, thread});
    watched_keys.push_back(thread);
    auto rows = command_rows(thread);
    // An Event row does not count as progress. It goes to the child's timeline but must be absent
    // from the parent's, which tells a filtered mirror from a plain copy.
    rows.push_back({lr::activity("note-1", ChatPresentationActivityKind::Event, 101, thread)});

    emit(thread, rows, thread, thread);

    const auto payloads = relayed();
    // Two targets are written, so there are two payloads, and their order is part of the check:
    // the parent's with a null thread, then the child's with its id.
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0]["threadId"], nullptr) << "the parent progress overlay first";
    EXPECT_EQ(payloads[0]["liveOverlay"]["blocks"].size(), 1u);
    EXPECT_EQ(payloads[0]["liveOverlay"]["blocks"][0]["id"], "cmd-1") << "only the progress rows";
    EXPECT_EQ(payloads[1]["threadId"], thread);
    EXPECT_TRUE(stored(session).blocks.at(0).settlement.parent_progress_mirror);
    // Both refreshes run side by side under the same id and differ only in the key's last flag:
    // false for the active run, true for the watched child.
    EXPECT_TRUE(active_run_live_refresh_token(LiveRefreshKey::make(session, thread, false)));
    EXPECT_TRUE(active_run_live_refresh_token(LiveRefreshKey::make(session, thread, true)));
}

TEST_F(EmissionTest, AFailingParentMirrorWriteWarnsAndTheChildStillGoesOut) {
    const std::string thread = "th-w";
    ASSERT_TRUE(runs::registry::restore_chat_run(session, thread));
    watched->authorized.insert({session, thread, thread, thread});
    watched->child_authorized.insert({session, thread, thread, thread});
    watched_keys.push_back(thread);
    // The trigger aborts only inserts whose target is the session itself, which is the parent's
    // overlay. The child's insert has the thread as its target and goes through, so exactly one of
    // the two writes fails.
    exec("CREATE TRIGGER refuse_parent_overlay BEFORE INSERT ON chat_live_timeline_overlays "
         "WHEN NEW.timeline_target_id = NEW.app_session_id BEGIN SELECT RAISE(ABORT, 'parent refused'); END");

    emit(thread, command_rows(thread), thread, thread);

    const auto log = take_log();
    // The mirror is derived data, so its failure is a warning from the routing module and does not
    // stop the emission. The match ends before the database's own error text.
    EXPECT_TRUE(logged(log, "WARN app::agents::codex::runs::child_thread_routing: Could not update derived parent "
                            "progress overlay for session '" +
                                session + "': "))
        << log;
    const auto payloads = relayed();
    // With the parent's write refused, its payload is dropped as well, leaving just the child's. A
    // payload must not announce an overlay that was not stored.
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["threadId"], thread);
    EXPECT_TRUE(stored(session).blocks.empty());
    EXPECT_TRUE(active_run_live_refresh_token(LiveRefreshKey::make(session, thread, true)))
        << "the child target is still scheduled";
}

// The authority sets are left empty, which stands for an authority that is gone by the time of the
// write. The refusal is an error of the whole batch: nothing is relayed, and the session's active
// run gets no refresh.
TEST_F(EmissionTest, ALostWatchedChildAuthorityIsARecordingFailure) {
    const std::string thread = "th-w";
    const auto run = begin_run();
    emit(thread, command_rows(thread), thread, thread);
    const auto log = take_log();
    EXPECT_TRUE(logged(log, "Could not persist live timeline overlay before emission: Conflict: The watched child "
                            "timeline is no longer authorized"))
        << log;
    EXPECT_TRUE(relayed().empty());
    EXPECT_FALSE(active_run_live_refresh_token(LiveRefreshKey::make(session, run, false)));
}

TEST_F(EmissionTest, RowsOfAnotherRunAreRefusedByTheOverlayWrite) {
    begin_run();
    // The id is not blank, so it passes the first check, and it is the overlay write that finds it
    // differs from the active run. Nothing is streamed after such a conflict.
    emit("run-elsewhere", command_rows("run-elsewhere"), std::nullopt, "thread-1", true);
    const auto log = take_log();
    EXPECT_TRUE(logged(log, "Could not persist live timeline overlay before emission: Conflict: The live timeline rows "
                            "do not belong to the current run"))
        << log;
    EXPECT_TRUE(relayed().empty());
}

// One row the overlay cannot hold costs that row alone: the rest of its batch
// is recorded and streamed, and the refusal is logged once, not with every
// later batch that carries the row again.
TEST_F(EmissionTest, ARowTheOverlayCannotHoldIsLeftOutAndTheRestOfItsBatchGoesOut) {
    const auto run = begin_run();
    presentation::models::timeline_blocks::ChatTimelineUserBlock blank;
    // The id contains the session's fresh id, so it differs from the row of any other test. That
    // matters because the refusal is expected once for the row.
    blank.id = "user-" + session;
    blank.origin = presentation::models::timeline_blocks::ChatTimelineBlockOrigin::Live;
    blank.run_id = run;
    blank.text = "Hi";
    blank.timestamp = 100;
    // Blank, not absent: whitespace counts as having no operation id and the overlay refuses the
    // row. A prompt whose operation id is absent altogether is accepted, as
    // APromptWithoutAnOperationIsRecorded shows.
    blank.operation_id = "  ";
    const std::string refusal = "WARN app::chat::runs::live_timeline::overlay::recording::persistence: Left the live "
                                "timeline row user '" + blank.id + "' out of its overlay: Storage error: Live timeline "
                                "overlay block has no operationId";
    take_log();
    auto rows = command_rows(run);
    rows.push_back({blank});
    emit(run, rows, std::nullopt, "thread-1", true);
    EXPECT_EQ(stored_ids(stored(session)), (std::vector<std::string>{"cmd-1"}));
    auto payloads = relayed();
    ASSERT_EQ(payloads.size(), 1u);
    // The payload follows the stored overlay, so the refused row is missing from it too and
    // clients do not see a row that a reload would lose.
    ASSERT_EQ(payloads[0]["liveOverlay"]["blocks"].size(), 1u);
    EXPECT_EQ(payloads[0]["liveOverlay"]["blocks"][0]["id"], "cmd-1");
    auto log = take_log();
    EXPECT_TRUE(logged(log, refusal)) << log;
    // Guards the scope of the refusal: the row is left out with a warning, while the error for a
    // failed batch must not appear.
    EXPECT_FALSE(logged(log, "Could not persist live timeline overlay")) << log;

    // A new command row beside the same refused one. The overlay keeps cmd-1 from the first batch
    // and adds cmd-2, so rows accumulate across batches, and the changed overlay gives a second
    // payload.
    auto later = command_rows(run, "cmd-2");
    later.push_back({blank});
    emit(run, later, std::nullopt, "thread-1", true);
    EXPECT_EQ(stored_ids(stored(session)), (std::vector<std::string>{"cmd-1", "cmd-2"}));
    EXPECT_EQ(relayed().size(), 2u);
    log = take_log();
    // The log was drained after the first batch, so this looks at the second one alone and shows
    // that the same row is not reported again.
    EXPECT_FALSE(logged(log, "Left the live timeline row")) << log;
}

// The row of a command output that cannot be offered (this device could not
// store it), as the presentation builds it: kind "command-output", no output
// descriptor, a detail that says why. Normalization keeps it, and so does the
// overlay, with the rest of its batch.
TEST_F(EmissionTest, AnOutputThatCannotBeOfferedIsRecordedWithItsBatch) {
    const auto run = begin_run();
    namespace pb = presentation::models::blocks;
    auto output = lr::activity("out-" + session, ChatPresentationActivityKind::CommandOutput, 100, run);
    output.activity.shell_command = "ls";
    // Points at the command row of the same batch, whose id is "cmd-1".
    output.activity.tool_call_id = "cmd-1";
    pb::ChatPresentationDetailView detail;
    detail.title = "Command output";
    detail.content = std::string(pb::message(pb::CommandOutputContractError::LocalArtifactUnavailable));
    detail.format = pb::ChatPresentationDetailFormat::Plaintext;
    output.activity.detail = std::move(detail);
    // Together with the detail above, this marks a row that explains why there is no output. It is
    // what sets it apart from the bare output row that normalization drops.
    output.activity.command_output_contract_error = pb::CommandOutputContractError::LocalArtifactUnavailable;
    auto rows = command_rows(run);
    rows.push_back({output});
    take_log();
    emit(run, rows, std::nullopt, "thread-1", true);
    const auto log = take_log();
    EXPECT_FALSE(logged(log, "Left the live timeline row")) << log;
    EXPECT_FALSE(logged(log, "Could not persist live timeline overlay")) << log;
    // Both rows are stored, in batch order. The log checks above rule out the milder outcome as
    // well, where the output row alone is left out and the command still goes through.
    EXPECT_EQ(stored_ids(stored(session)), (std::vector<std::string>{"cmd-1", output.id}));
    EXPECT_EQ(relayed().size(), 1u);
}

// Enters one level higher than EmissionTest::emit: it passes timeline entries and no timestamp, so
// the emission has to derive the time from the entries and touch the run itself.
class ActivityEntriesTest : public EmissionTest {
protected:
    void emit_entries(const std::string& run, std::vector<contracts::ChatTimelineEntry> entries) {
        run_task(run, std::move(entries));
    }
    void run_task(const std::string& run_id, std::vector<contracts::ChatTimelineEntry> entries) {
        tovalo::testing::run(*rt_, emit_live_activity_entries(shell_, session, run_id, std::nullopt,
                                                              std::string("thread-1"), std::nullopt, std::move(entries)));
    }
    // Needs an active run, as the registry's answer is dereferenced unchecked.
    std::int64_t updated_at() { return runs::registry::peek_active_chat_run(session)->updated_at; }
    // Id and operation id both come from the time, so at = 5 gives "user-5" and "op-5". Entries
    // with different times are therefore separate rows, and each has the non-blank operation id
    // that the overlay accepts.
    static contracts::ChatTimelineEntry user_entry(std::int64_t at) {
        contracts::ChatTimelineEntry entry;
        entry.kind = contracts::ChatTimelineEntryKind::UserMessage;
        entry.id = "user-" + std::to_string(at);
        entry.text = "Hello";
        entry.operation_id = "op-" + std::to_string(at);
        entry.timestamp = at;
        return entry;
    }
};

TEST_F(ActivityEntriesTest, NoEntriesUseTheCurrentTimeAndStillEmitTheRunStatusRow) {
    const auto run = begin_run();
    // Moves the clock away from the run's start. Without the step, the updated time would equal
    // now even if the emission touched nothing.
    clock_->advance(std::chrono::seconds(3));
    const auto now = runs::registry::chat_run_clock_ms();
    emit_entries(run, {});
    EXPECT_EQ(updated_at(), now);
    const auto payloads = relayed();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["timestamp"], now);
    // No entries is not the same as nothing to send: the run-status row alone makes up the batch
    // and is streamed with the current time.
    ASSERT_EQ(payloads[0]["liveOverlay"]["blocks"].size(), 1u);
    EXPECT_EQ(payloads[0]["liveOverlay"]["blocks"][0]["id"], "thinking-" + run);
}

TEST_F(ActivityEntriesTest, TheRunsUpdatedTimeOnlyRises) {
    const auto run = begin_run();
    const auto started = updated_at();
    // The latest of these is still 4000 ms before the start, so the run's time stays put, but the
    // batch is emitted and counts as the first payload.
    emit_entries(run, {user_entry(started - 5000), user_entry(started - 4000)});
    EXPECT_EQ(updated_at(), started) << "older entries do not lower it";
    // The latest entry stands in the middle on purpose of the check: taking the first would give
    // +10 and the last +20, while the maximum gives +700. The payload's timestamp uses the same
    // value.
    emit_entries(run, {user_entry(started + 10), user_entry(started + 700), user_entry(started + 20)});
    EXPECT_EQ(updated_at(), started + 700) << "the latest entry";
    const auto payloads = relayed();
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[1]["timestamp"], started + 700);
}

TEST_F(ActivityEntriesTest, ABlankRunTouchesAndEmitsNothing) {
    const auto run = begin_run();
    const auto before = updated_at();
    // The entry is 1000 ms newer than the active run, so a touch made before the blank id is
    // refused would show.
    emit_entries("  ", {user_entry(before + 1000)});
    EXPECT_EQ(updated_at(), before);
    EXPECT_TRUE(relayed().empty());
}

TEST_F(ActivityEntriesTest, AnAssistantSegmentReplacesItsMessagesRowAndMarksItsRun) {
    const auto run = begin_run();
    // Puts now two seconds after the run's start, so the later comparison proves that a segment
    // marks the run with the current time.
    clock_->advance(std::chrono::seconds(2));
    const auto now = runs::registry::chat_run_clock_ms();
    // The assistant item id is the same for every call, so successive segments describe one
    // message, and only the run and text change.
    const auto segment = [&](std::string run_id, std::string text) {
        assistant::AssistantSegment s;
        s.app_session_id = session;
        s.run_id = std::move(run_id);
        s.canonical_thread_id = "thread-1";
        s.assistant_item_id = "msg-1";
        s.text = std::move(text);
        tovalo::testing::run(*rt_, assistant::emit_live_assistant_segment_block(shell_, std::move(s)));
    };
    // The item id serves as both the row's id and its item_id. This is what makes a later segment
    // land on the row of the earlier one.
    const auto entry = assistant::assistant_segment_entry({.run_id = run, .assistant_item_id = "msg-1", .text = "Hi"}, 7);
    EXPECT_EQ(entry.id, "msg-1");
    EXPECT_EQ(entry.item_id, "msg-1");
    EXPECT_EQ(entry.kind, contracts::ChatTimelineEntryKind::AgentReply);
    EXPECT_TRUE(entry.source_order.is_live());

    segment(run, "Hel");
    segment(run, "Hello");
    EXPECT_EQ(updated_at(), now);
    const auto payloads = relayed();
    ASSERT_EQ(payloads.size(), 2u);
    const std::string last = payloads[1]["liveOverlay"]["blocks"].dump();
    EXPECT_NE(last.find("Hello"), std::string::npos) << last;
    // The search includes the quotation marks, because the bare text Hel is also contained in
    // Hello and would always be found.
    EXPECT_EQ(last.find("\"Hel\""), std::string::npos) << "the later segment replaces the earlier one: " << last;

    // Another run's segment marks nothing on this one.
    clock_->advance(std::chrono::seconds(2));
    // The clock has moved on again, so a touch would give a value two seconds later than now. The
    // active run keeps the time of its own last segment.
    segment("other-run", "Elsewhere");
    EXPECT_EQ(updated_at(), now);
}

// The row the builders make of a prompt no send of this program gave (a
// watched child thread's, without "clientId") is a row the overlay holds.
TEST_F(ActivityEntriesTest, APromptWithoutAnOperationIsRecorded) {
    const auto run = begin_run();
    namespace live_item = agents::codex::history::timeline::items::live;
    const auto now = runs::registry::chat_run_clock_ms();
    // Builds the entries with the same builder that handles live items, so the test covers the
    // path from the item's JSON to the stored row. The item has no "clientId", and so no operation
    // id can be taken from it.
    auto entries = live_item::timeline_entries_from_app_server_live_item(
        "turn-1", now,
        json{{"type", "userMessage"}, {"id", "item-u1"}, {"content", json::array({{{"type", "text"}, {"text", "Look around"}}})}},
        true);
    take_log();
    emit_entries(run, std::move(entries));
    const auto log = take_log();
    EXPECT_FALSE(logged(log, "Left the live timeline row")) << log;
    EXPECT_FALSE(logged(log, "Could not persist live timeline overlay")) << log;

    const auto overlay = stored(session);
    const LiveTimelineOverlayBlock* prompt = nullptr;
    // Picks the prompt by its block kind, since the overlay may also hold the run-status row. The
    // pointer refers into overlay, which has to stay alive and unchanged for the checks below.
    for (const auto& block : overlay.blocks) {
        if (block.settlement.block_kind == "user") prompt = &block;
    }
    ASSERT_NE(prompt, nullptr) << overlay.blocks.size();
    EXPECT_EQ(prompt->wire["text"], "Look around");
    // The key must be left out of the wire form, not written as null or blank; a blank value is
    // what makes the overlay refuse a row. The settlement data agrees by holding nullopt.
    EXPECT_FALSE(prompt->wire.contains("operationId"));
    EXPECT_EQ(prompt->settlement.operation_id, std::nullopt);
    ASSERT_EQ(relayed().size(), 1u);
}

} // namespace
} // namespace tovalo::chat::send::live::live_events::emission
