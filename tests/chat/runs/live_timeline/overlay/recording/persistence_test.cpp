// Recording live rows in the durable overlay: conversion, the merge of an
// incoming batch into the stored rows, write authority, the session's lane
// and lost races.
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"

#include "chat/runs/live_timeline/overlay/live_rows.hpp"
#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/presentation/messages/message.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace tovalo::chat::runs::live_timeline::overlay::recording::persistence {
namespace {

namespace lr = tovalo::testing::live_rows;
using lr::ChatTimelineBlockOrigin;
using lr::TimelineSourceOrder;
using nlohmann::json;
using presentation::models::blocks::ChatPresentationActivityKind;
using tovalo::testing::OverlayTest;

// Converts rows to their stored form. When the conversion fails the error is reported and the
// result is empty, so a following `at(0)` throws instead of reading past the end.
std::vector<LiveTimelineOverlayBlock> prepared(std::vector<ChatTimelineBlock> rows, bool mirror = false,
                                               std::string thread = "thread-1") {
    auto blocks = prepare_live_overlay_incoming(rows, thread, mirror, std::nullopt);
    EXPECT_TRUE(blocks) << blocks.error().to_string();
    return blocks ? *blocks : std::vector<LiveTimelineOverlayBlock>{};
}

LiveTimelineOverlayBlock one_block(ChatTimelineBlock row, bool mirror = false) {
    return prepared({std::move(row)}, mirror).at(0);
}

TEST(LiveOverlayConversion, WireChecksNameTheFirstMissingField) {
    // Each inner pair starts with a string, so nlohmann::json reads the outer list as an object.
    // The inner {2, 1} does not start with one and stays an array.
    const json full = {{"type", "system"}, {"id", "x"}, {"origin", "live"}, {"timestamp", 1}, {"sourceOrder", {2, 1}}};
    struct Case {
        std::vector<std::string> drop;
        json origin;
        std::string expected;  // empty: accepted
    };
    // The fields are checked in a fixed order, not in the order in which they were dropped:
    // without "sourceOrder" and "id" the error names "id". Missing fields are reported before a
    // wrong origin, as the canonical case without "sourceOrder" shows.
    const std::vector<Case> cases{
        {{}, "live", ""},
        {{"type"}, "live", "Live timeline wire block is missing required field 'type'"},
        {{"sourceOrder", "id"}, "live", "Live timeline wire block is missing required field 'id'"},
        {{"timestamp", "sourceOrder"}, "live", "Live timeline wire block is missing required field 'timestamp'"},
        {{"sourceOrder"}, "canonical", "Live timeline wire block is missing required field 'sourceOrder'"},
        {{}, "canonical", "Live timeline wire block has a non-live origin"},
    };
    for (const auto& c : cases) {
        // Starts from the full block again, so a key erased for one case is back for the next.
        json wire = full;
        for (const auto& key : c.drop) wire.erase(key);
        wire["origin"] = c.origin;
        auto checked = check_live_overlay_wire(wire);
        if (c.expected.empty()) {
            EXPECT_TRUE(checked);
        } else {
            ASSERT_FALSE(checked) << c.expected;
            EXPECT_EQ(checked.error().kind(), ErrorKind::SerializationError);
            EXPECT_EQ(checked.error().detail(), c.expected);
        }
    }
    // An array has no named fields, so the shape is refused before a field is looked for.
    auto array = check_live_overlay_wire(json::array());
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().detail(), "Live timeline wire block is not an object");
}

TEST(LiveOverlayConversion, SettlementOfRows) {
    // A started marker carries its turn in its row id: the part after "live-task-started-" becomes
    // the turn id, here "turn-9".
    auto started = lr::activity("live-task-started-turn-9", ChatPresentationActivityKind::Event, 5, "run-1");
    started.activity.marker_kind = contracts::ChatTimelineActivityMarkerKind::TaskStarted;
    auto finished = lr::activity("done-1", ChatPresentationActivityKind::Event, 6, "run-1");
    finished.activity.marker_kind = contracts::ChatTimelineActivityMarkerKind::TaskCompleted;
    // The finished marker gets its id from the turn metadata, "turn-7", and not from the row id
    // "done-1".
    finished.turn_metadata = presentation::models::timeline_blocks::TurnMetadata{"turn-7", std::nullopt, std::nullopt};
    // Runs of whitespace count as one blank and the ends are trimmed, which leaves "Hello wörld":
    // 5 + 1 + 5 = 11. Characters are counted, not bytes, since the "ö" takes two bytes in UTF-8
    // and would make it 12.
    auto reply = lr::reply("r", "  Hello \n  wörld  ", 7, "item-1", "run-1");
    auto blocks = prepared({ChatTimelineBlock{started}, ChatTimelineBlock{finished}, ChatTimelineBlock{reply},
                            ChatTimelineBlock{lr::thinking("run-1", 8)},
                            ChatTimelineBlock{lr::patch("p", "call-1", "+abc", contracts::ChatPatchStatus::InProgress, 9)}});
    // The key joins the kind and the row id with a NUL: 8 + 1 + 24 = 33 characters. The length has
    // to be given, because a string built from the bare literal would stop at the NUL.
    EXPECT_EQ(blocks[0].settlement.identity_key, std::string("activity\0live-task-started-turn-9", 33));
    EXPECT_EQ(blocks[0].settlement.task_started_turn_id, "turn-9");
    EXPECT_EQ(blocks[1].settlement.terminal_marker_id, "turn-7");
    EXPECT_EQ(blocks[2].settlement.reply_visible_text_length, 11u);
    EXPECT_EQ(blocks[2].settlement.item_id, "item-1");
    EXPECT_EQ(blocks[3].settlement.canonical_thread_id, "thread-1");
    EXPECT_EQ(blocks[3].settlement.block_kind, "thinking");
    EXPECT_EQ(blocks[4].settlement.patch_call_id, "call-1");
    EXPECT_EQ(blocks[4].settlement.patch_kind, "update");
    // In progress ranks 1 and completed ranks 2, as the merge test below shows. The payload rank
    // of 4 equals the length of the diff "+abc".
    EXPECT_EQ(blocks[4].settlement.patch_information_rank->status_rank, 1u);
    EXPECT_EQ(blocks[4].settlement.patch_information_rank->payload_rank, 4u);
    // A patch is ranked by its patch information alone, although it is an activity row like a tool
    // call.
    EXPECT_EQ(blocks[4].settlement.tool_information_rank, std::nullopt);
    // The wire check refuses other origins, so each converted row has to say "live".
    for (const auto& b : blocks) EXPECT_EQ(b.wire["origin"], "live");
}

TEST(LiveOverlayMerge, MergeTable) {
    struct Case {
        const char* name;
        LiveTimelineOverlayBlock stored;
        LiveTimelineOverlayBlock incoming;
        std::string id;           // the surviving wire id
        std::string kept_text;    // reply text, or "" for other rows
        bool stored_order_kept;   // the stored "sourceOrder"
    };
    // Stored replies have the order 5 and incoming ones 9, so the order in the result shows which
    // side it came from.
    auto long_reply = lr::reply("r-1", "Hello there world", 10, "item-1", "run-1");
    long_reply.source_order = TimelineSourceOrder::live(5);
    auto short_reply = lr::reply("r-2", "Hello", 20, "item-1", "run-1");
    short_reply.source_order = TimelineSourceOrder::live(9);
    // Here the row id equals the item id. Such an id passes to the merged row even when the longer
    // stored text survives, so the row ends up as "item-1" with the old text.
    auto item_id_reply = lr::reply("item-1", "Hi", 20, "item-1", "run-1");
    item_id_reply.source_order = TimelineSourceOrder::live(9);
    auto longer_item_reply = lr::reply("item-1", "Hello there world and more", 20, "item-1", "run-1");
    longer_item_reply.source_order = TimelineSourceOrder::live(9);
    // Within one run the longer text wins and the stored order stays, even when the incoming text
    // is the longer one. The last case has no run id on the incoming side, so the two are not
    // weighed against each other: the shorter reply replaces the stored one together with its
    // order.
    const std::vector<Case> cases{
        {"longer stored reply survives", one_block(ChatTimelineBlock{long_reply}),
         one_block(ChatTimelineBlock{short_reply}), "r-1", "Hello there world", true},
        {"item id passes on to a surviving stored reply", one_block(ChatTimelineBlock{long_reply}),
         one_block(ChatTimelineBlock{item_id_reply}), "item-1", "Hello there world", true},
        {"item id reply that wins keeps its id", one_block(ChatTimelineBlock{long_reply}),
         one_block(ChatTimelineBlock{longer_item_reply}), "item-1", "Hello there world and more", true},
        {"shorter reply of another run replaces", one_block(ChatTimelineBlock{long_reply}),
         one_block(ChatTimelineBlock{lr::reply("r-2", "Hello", 20, "item-1", std::nullopt)}), "r-2", "Hello", false},
    };
    for (const auto& c : cases) {
        // The arguments are not interchangeable: the stored record comes first and its order is
        // the one to keep.
        auto merged = merge_live_overlay_record(c.stored, c.incoming);
        EXPECT_EQ(merged.wire["id"], c.id) << c.name;
        // The id exists twice, in the wire form and in the settlement facts. A merge that changes
        // one has to change the other, or later lookups would disagree with the shown row.
        EXPECT_EQ(merged.settlement.block_id, c.id) << c.name;
        EXPECT_EQ(merged.wire["text"], c.kept_text) << c.name;
        EXPECT_EQ(merged.wire["sourceOrder"] == c.stored.wire["sourceOrder"], c.stored_order_kept) << c.name;
    }

    using contracts::ChatPatchStatus;
    auto done = one_block(ChatTimelineBlock{lr::patch("p1", "call-1", "+a", ChatPatchStatus::Completed, 10)});
    auto longer = one_block(ChatTimelineBlock{lr::patch("p2", "call-1", "+a\n+b\n+c", ChatPatchStatus::InProgress, 30)});
    // The row ids differ, and the shared call id "call-1" is what makes these one record. The test
    // stops here otherwise, as merging unrelated records would prove nothing.
    ASSERT_TRUE(same_live_overlay_record(done, longer));
    auto patch_merged = merge_live_overlay_record(done, longer);
    // The status outranks the length of the diff, so the unfinished patch changes nothing and the
    // stored record comes back whole, time included.
    EXPECT_EQ(patch_merged, done);
    // The other way round the completed patch supplies the content, and the status rank goes from
    // 1 to 2. The stored id "p2" stays, so the row keeps its identity on screen.
    auto patch_newer = merge_live_overlay_record(longer, done);
    EXPECT_EQ(patch_newer.wire["id"], "p2");
    EXPECT_EQ(patch_newer.settlement.patch_information_rank->status_rank, 2u);

    auto bare = lr::activity("c1", ChatPresentationActivityKind::Command, 10);
    bare.activity.shell_command = "ls -la";
    bare.activity.tool_call_id = "tool-1";
    // Same command and same call id as the bare row, but with an output, which makes it the richer
    // of the two.
    auto with_output = lr::command_with_output("c2", "ls -la", 5, 2);
    with_output.activity.tool_call_id = "tool-1";
    auto rich = one_block(ChatTimelineBlock{with_output});
    auto poor = one_block(ChatTimelineBlock{bare});
    ASSERT_TRUE(same_live_overlay_record(poor, rich));
    // The output is gained while the stored id "c1" stays.
    auto tool_merged = merge_live_overlay_record(poor, rich);
    EXPECT_EQ(tool_merged.wire["id"], "c1");
    EXPECT_TRUE(tool_merged.settlement.tool_information_rank->output_structured);
    // A row without an output must not take away one that is already stored, so the result equals
    // the stored record in full.
    EXPECT_EQ(merge_live_overlay_record(rich, poor), rich);
}

TEST(LiveOverlayMerge, ThinkingPlaceholdersAndMirrorRows) {
    auto stored = prepared({ChatTimelineBlock{lr::thinking("run-old", 1)}, ChatTimelineBlock{lr::thinking("run-1", 2)},
                            ChatTimelineBlock{lr::activity("a", ChatPresentationActivityKind::Event, 3, "run-1")}});
    // The update changes its first argument in place, so a copy is needed to show that nothing was
    // touched.
    auto original = stored;
    // The placeholder belongs to run-2 while the current run is run-1. It is ignored, and the
    // stale placeholder of run-old stays as well, since a refused placeholder triggers no cleanup.
    auto other = update_live_overlay_blocks(stored, prepared({ChatTimelineBlock{lr::thinking("run-2", 9)}}),
                                            std::string("run-1"), std::nullopt, std::nullopt);
    EXPECT_FALSE(other.changed);
    EXPECT_FALSE(other.live_thinking);
    EXPECT_EQ(stored, original);

    auto fresh = lr::thinking("run-1", 9);
    fresh.id = "thinking-run-1-b";
    // A placeholder of the current run replaces the stored ones of whatever run. From three rows
    // both placeholders go, the activity remains and the new placeholder is appended: 3 - 2 + 1 =
    // 2.
    auto own = update_live_overlay_blocks(stored, prepared({ChatTimelineBlock{fresh}}), std::string("run-1"),
                                          std::nullopt, std::nullopt);
    EXPECT_TRUE(own.changed);
    EXPECT_TRUE(own.live_thinking);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].wire["id"], "a");
    EXPECT_EQ(stored[1].wire["id"], "thinking-run-1-b");

    auto mirror_a = lr::activity("m-a", ChatPresentationActivityKind::Event, 1, "run-A");
    auto mirror_b = lr::activity("m-b", ChatPresentationActivityKind::Event, 2, "run-B");
    auto mirrors = prepared({ChatTimelineBlock{mirror_a}, ChatTimelineBlock{mirror_b}}, true);
    // This row shares run-B with the second mirror row but is not marked as a mirror, which is the
    // difference tested below.
    auto ordinary = prepared({ChatTimelineBlock{lr::activity("o", ChatPresentationActivityKind::Event, 3, "run-B")}});
    std::vector<LiveTimelineOverlayBlock> mixed{mirrors[0], mirrors[1], ordinary[0]};
    // The batch is empty, yet the update changes the rows: with run-A as the mirror run, the
    // mirror row of run-B is removed. The ordinary row of run-B stays, because the cleanup looks
    // at mirror rows alone.
    auto update = update_live_overlay_blocks(mixed, {}, std::string("run-A"), std::string("run-A"), std::nullopt);
    EXPECT_TRUE(update.changed);
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0].wire["id"], "m-a");
    EXPECT_EQ(mixed[1].wire["id"], "o");
}

class LiveOverlayRecording : public OverlayTest {
protected:
    // Runs one write to its end on the runtime and returns the outcome. Giving a mirror run also
    // turns on the mirror flag, so the two cannot disagree. `with` swaps in a repository that has
    // a hook, and an empty session id means that of the fixture.
    Result<LiveOverlayWriteOutcome> persist(std::vector<ChatTimelineBlock> rows, std::string target = "t1",
                                            std::optional<LiveOverlayOwnership> ownership = std::nullopt,
                                            std::optional<std::string> mirror_run = std::nullopt,
                                            std::optional<Repository> with = std::nullopt,
                                            std::string session_id = {}) {
        return tovalo::testing::run(
            *rt, persist_live_timeline_overlay_with_ownership(
                     app, with ? *with : repository, session_id.empty() ? session : session_id, std::move(target),
                     "thread-1", std::move(rows), std::move(ownership), mirror_run, mirror_run.has_value(), {}));
    }
};

// A row the overlay cannot hold costs that row alone, whatever the reason: the
// rest of its batch is written.
TEST_F(LiveOverlayRecording, ARowTheOverlayCannotHoldIsLeftOutOfItsBatch) {
    auto run = begin_run();
    // Refusals are logged once per row and reason in the process: ids of this test's own.
    auto canonical = lr::activity("c-" + session, ChatPresentationActivityKind::Event, 1, run);
    canonical.origin = ChatTimelineBlockOrigin::Canonical;
    // Valid as an activity, but its output gets a blank command below. The fault therefore shows
    // up when the output descriptor is examined and not in the row's own fields.
    auto broken = lr::activity("b-" + session, ChatPresentationActivityKind::Event, 1, run);
    broken.activity.detail = presentation::models::blocks::ChatPresentationDetailView{};
    broken.activity.detail->command_output = lr::command_with_output("x", "ls", 1, 1).activity.detail->command_output;
    broken.activity.detail->command_output->command = " ";
    const struct {
        const char* name;
        ChatTimelineBlock row;
        std::string reason;
    } cases[] = {
        {"a canonical row", ChatTimelineBlock{canonical},
         "Validation error: Only live timeline blocks can enter the durable live overlay"},
        {"a row without a run id", ChatTimelineBlock{lr::activity("n-" + session, ChatPresentationActivityKind::Event, 1)},
         "Storage error: Live timeline overlay block has no run id"},
        {"a row whose output descriptor is broken", ChatTimelineBlock{broken},
         "Storage error: Live command output has no non-blank command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes to a target of its own, so the single stored row cannot stem from an
        // earlier case.
        const std::string target = "t-" + c.row.id();
        // Capturing starts right before the write and is taken right after it, so the log holds
        // the lines of this batch.
        platform::log::capture_start();
        auto written = persist({ChatTimelineBlock{lr::activity("a", ChatPresentationActivityKind::Event, 1, run)}, c.row},
                               target);
        const auto log = platform::log::capture_take();
        ASSERT_TRUE(written) << written.error().to_string();
        // Leaving a row out is not an error: the write succeeds and reports that it changed the
        // store.
        EXPECT_TRUE(written->written);
        ASSERT_EQ(load(target).blocks.size(), 1u);
        EXPECT_EQ(load(target).blocks[0].settlement.block_id, "a");
        EXPECT_NE(log.find("Left the live timeline row activity '" + std::string(c.row.id()) + "' out of its overlay: " +
                           c.reason),
                  std::string::npos)
            << log;
    }
}

TEST_F(LiveOverlayRecording, EqualBatchWritesNothing) {
    auto run = begin_run();
    std::vector<ChatTimelineBlock> rows{ChatTimelineBlock{lr::activity("a", ChatPresentationActivityKind::Event, 1, run)}};
    auto first = persist(rows);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->written);
    auto second = persist(rows);
    ASSERT_TRUE(second);
    // A merge that leaves the stored rows as they were skips the write, and the caller gets the
    // snapshot it would have got from the first write.
    EXPECT_FALSE(second->written);
    EXPECT_EQ(second->snapshot, first->snapshot);
}

TEST_F(LiveOverlayRecording, AuthorityTable) {
    struct Case {
        const char* name;
        std::optional<std::string> active;
        bool finalizing;
        std::vector<std::optional<std::string>> rows;
        std::optional<LiveOverlayOwnership> ownership;
        bool watched_authorized;
        std::string expected;  // empty: allowed
    };
    // The two refusals differ by whether the caller claims ownership of a watched child. Both are
    // conflicts, so the text tells which rule was broken.
    const std::string not_run = "The live timeline rows do not belong to the current run";
    const std::string not_watched = "The live timeline rows no longer belong to the watched child thread";
    const LiveOverlayOwnership own{"child-1", "child-1"};
    // "R" stands for the id of the run begun for the case, which is not known until then. Without
    // ownership the run ids of the rows have to match the active run, and that run must not be
    // finalizing; an empty batch passes even then. With ownership the authorization is needed even
    // for an empty batch, and the rows have to carry the child's id, so an active run "R" does not
    // help.
    const std::vector<Case> cases{
        {"no run, no run id", std::nullopt, false, {std::nullopt}, std::nullopt, false, ""},
        {"no run, a run id", std::nullopt, false, {"run-x"}, std::nullopt, false, not_run},
        {"current run", "R", false, {"R", "R"}, std::nullopt, false, ""},
        {"another run", "R", false, {"R", "run-x"}, std::nullopt, false, not_run},
        {"row without run id", "R", false, {std::nullopt}, std::nullopt, false, not_run},
        {"finalizing run", "R", true, {"R"}, std::nullopt, false, not_run},
        {"empty batch", "R", true, {}, std::nullopt, false, ""},
        {"watched and authorized", std::nullopt, false, {"child-1"}, own, true, ""},
        {"watched but not authorized", std::nullopt, false, {"child-1"}, own, false, not_watched},
        {"watched, empty, not authorized", std::nullopt, false, {}, own, false, not_watched},
        {"watched, other run", "R", false, {"R"}, own, true, not_watched},
    };
    for (const auto& c : cases) {
        std::optional<std::string> active;
        // The index of the case makes a session of its own, so the run of one case is not active
        // in another. The id still begins with the session of the fixture, which is how TearDown
        // finds its runs.
        std::string session_id = session + "-" + std::to_string(&c - cases.data());
        insert_session_row(session_id);
        std::optional<chat::runs::registry::ChatRunGuard> guard;
        if (c.active) {
            auto begun = registry::begin_chat_run_guard(session_id);
            ASSERT_TRUE(begun);
            guard.emplace(std::move(*begun));
            active = guard->run_id();
            // A finalizing run is still known to the registry but accepts no more rows.
            if (c.finalizing) ASSERT_TRUE(registry::begin_chat_run_finalization(session_id, *active));
        }
        std::vector<ChatTimelineBlock> rows;
        for (const auto& run : c.rows) {
            auto row = lr::activity("a" + std::to_string(rows.size()), ChatPresentationActivityKind::Event, 1);
            // Puts the real run id in place of "R". "run-x" and the missing id pass through
            // unchanged.
            row.run_id = run && *run == "R" ? active : run;
            rows.push_back(ChatTimelineBlock{row});
        }
        {
            std::lock_guard lock(watched->mutex);
            // Cleared for each case, so an authorization granted earlier does not carry over.
            watched->authorized.clear();
            if (c.watched_authorized) watched->authorized.insert({session_id, "t1", "child-1", "child-1"});
        }
        // This check is given the rows with missing run ids too. Their conversion succeeds, and it
        // is the authority check that refuses them here.
        auto checked = ensure_live_timeline_write_authority(*app, session_id, "t1", prepared(rows), active, c.ownership);
        if (c.expected.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().to_string();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().kind(), ErrorKind::Conflict) << c.name;
            EXPECT_EQ(checked.error().detail(), c.expected) << c.name;
        }
        // The write refuses the same way, once the rows the store cannot
        // hold (rows without a run id) are left out.
        auto written = persist(rows, "t1", c.ownership, std::nullopt, std::nullopt, session_id);
        // A write drops rows without a run id before it checks authority. The case "row without
        // run id" then has an empty batch left, which is allowed, so the write succeeds where the
        // direct check refused. With ownership an empty batch is still refused.
        const bool kept_any = std::ranges::any_of(c.rows, [](const auto& run) { return run.has_value(); });
        if (!c.expected.empty() && (kept_any || c.ownership)) {
            ASSERT_FALSE(written) << c.name;
            EXPECT_EQ(written.error().detail(), c.expected) << c.name;
        } else {
            ASSERT_TRUE(written) << c.name << ": " << written.error().to_string();
            for (const auto& block : written->snapshot.blocks) EXPECT_TRUE(block.settlement.run_id) << c.name;
        }
    }
}

TEST_F(LiveOverlayRecording, StaleParentMirrorIsRefused) {
    auto run = begin_run();
    // No mirror run means that there is nothing to compare, so the check passes.
    EXPECT_TRUE(ensure_current_parent_mirror_run(session, std::nullopt));
    EXPECT_TRUE(ensure_current_parent_mirror_run(session, run));
    auto stale = ensure_current_parent_mirror_run(session, std::string("run-gone"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(stale.error().detail(), "The parent progress overlay belongs to a run that is no longer active");
    auto row = lr::activity("m", ChatPresentationActivityKind::Event, 1, run);
    // The mirror run is the active one and the row belongs to it. Both are needed, as the refusals
    // before and after this show.
    auto written = persist({ChatTimelineBlock{row}}, "t1", std::nullopt, run);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_TRUE(written->snapshot.blocks.at(0).settlement.parent_progress_mirror);
    // Rows of another run cannot mirror this run.
    auto wrong = persist({ChatTimelineBlock{lr::activity("m2", ChatPresentationActivityKind::Event, 1, "run-x")}}, "t1",
                         std::nullopt, run);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().detail(), "Parent progress overlay rows must belong to the current run");
}

TEST_F(LiveOverlayRecording, LostRacesReloadAndMergeAgain) {
    auto run = begin_run();
    // One lost race needs one retry. Three in a row show that the writer starts over each time
    // instead of giving up after the first retry.
    for (int intrusions : {1, 3}) {
        const std::string target = "race-" + std::to_string(intrusions);
        // A second repository without the hook, so that the write of the intruder does not call
        // the hook again from inside it.
        Repository plain(pool_);
        Repository hooked(pool_);
        std::atomic<int> calls{0};
        hooked.set_before_replace_for_testing([&](std::string_view s, std::string_view t) {
            // Counts the attempts to replace. With three intrusions, calls 0, 1 and 2 are
            // disturbed and call 3 goes through.
            int call = calls++;
            if (call >= intrusions) return;
            // Another writer that does not hold the lane changes the target first.
            auto current = plain.load(s, t);
            ASSERT_TRUE(current);
            auto blocks = current->blocks;
            blocks.push_back(one_block(ChatTimelineBlock{
                lr::activity("intruder-" + std::to_string(call), ChatPresentationActivityKind::Event, 1, run)}));
            // Replacing at the loaded revision moves the target on, so the revision that the
            // waiting writer holds is out of date and its own replace loses.
            ASSERT_TRUE(plain.replace(s, t, current->revision, blocks));
        });
        auto written = persist({ChatTimelineBlock{lr::activity("mine", ChatPresentationActivityKind::Event, 2, run)}},
                               target, std::nullopt, std::nullopt, hooked);
        ASSERT_TRUE(written) << written.error().to_string();
        EXPECT_TRUE(written->written);
        // One attempt per intrusion and the one that succeeds: 3 + 1 = 4.
        EXPECT_EQ(calls.load(), intrusions + 1);
        const auto& blocks = load(target).blocks;
        // The rows of the intruders have to survive next to the new one. A retry that wrote its
        // first merge again, without reloading, would lose them.
        ASSERT_EQ(blocks.size(), static_cast<std::size_t>(intrusions + 1));
        EXPECT_EQ(blocks.back().wire["id"], "mine");
    }
}

TEST_F(LiveOverlayRecording, OneLaneForEverySessionOfTheBaseSession) {
    auto run = begin_run();
    // The worker session needs a run of its own, as its row would otherwise be refused for
    // belonging to another run.
    auto worker_run = begin_run(session + "::skills-agent::worker");
    auto lane = live_timeline_overlay_mutation_lane(session);
    // The part of the id from "::" on does not count for the lane, so both sessions get the same
    // object.
    EXPECT_EQ(lane, live_timeline_overlay_mutation_lane(session + "::skills-agent::worker"));
    Repository hooked(pool_);
    std::atomic<int> held_during_replace{0};
    hooked.set_before_replace_for_testing([&](std::string_view, std::string_view) {
        // Called from within a replace. The lock attempt fails when a writer holds the lane, and
        // that failure is what is counted.
        if (!lane->try_lock()) ++held_during_replace;
    });
    // Started without waiting, so both writers are under way together. They have different
    // sessions and targets, which leaves the lane as the thing they share.
    auto first = tovalo::testing::start(
        *rt, persist_live_timeline_overlay_with_ownership(
                 app, hooked, session, "t1", "thread-1",
                 {ChatTimelineBlock{lr::activity("a", ChatPresentationActivityKind::Event, 1, run)}}, std::nullopt,
                 std::nullopt, false, {}));
    auto second = tovalo::testing::start(
        *rt, persist_live_timeline_overlay_with_ownership(
                 app, hooked, session + "::skills-agent::worker", "t2", "thread-2",
                 {ChatTimelineBlock{lr::activity("b", ChatPresentationActivityKind::Event, 1, worker_run)}}, std::nullopt,
                 std::nullopt, false, {}));
    // Both writers have to be finished before their results are taken and the counter is compared.
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    auto first_written = first.take();
    auto second_written = second.take();
    EXPECT_TRUE(first_written) << first_written.error().to_string();
    EXPECT_TRUE(second_written) << second_written.error().to_string();
    // Each replace ran while its writer held the shared lane.
    EXPECT_EQ(held_during_replace.load(), 2);
}

TEST_F(LiveOverlayRecording, DrainWaitsForEarlierWritersAndUnheldLanesArePurged) {
    auto run = begin_run();
    Repository hooked(pool_);
    std::atomic<bool> in_replace{false};
    std::atomic<bool> release{false};
    hooked.set_before_replace_for_testing([&](std::string_view, std::string_view) {
        // Tells the test that the writer is inside its replace, then holds it there, with its
        // lane, until the test lets go.
        in_replace = true;
        ASSERT_TRUE(tovalo::testing::eventually([&] { return release.load(); }));
    });
    auto writer = tovalo::testing::start(
        *rt, persist_live_timeline_overlay_with_ownership(
                 app, hooked, session, "t1", "thread-1",
                 {ChatTimelineBlock{lr::activity("a", ChatPresentationActivityKind::Event, 1, run)}}, std::nullopt,
                 std::nullopt, false, {}));
    // The drain has to start after the writer has its lane. Started earlier, it could find no
    // writer to wait for and finish at once.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return in_replace.load(); }));
    std::atomic<bool> drained{false};
    std::atomic<std::size_t> blocks_at_drain{0};
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. Captures would live in the lambda object and could be gone when the
    // coroutine resumes.
    auto drain = [](std::string s, Repository r, std::atomic<bool>* done, std::atomic<std::size_t>* seen) -> platform::async::Task<bool> {
        co_await drain_live_timeline_overlay_writers(s);
        // Loaded after the drain, so the count shows whether the write was finished by then. A
        // failed load gives 99, which cannot be mistaken for the expected 1 or for an empty
        // target.
        auto loaded = r.load(s, "t1");
        *seen = loaded ? loaded->blocks.size() : 99;
        *done = true;
        co_return true;
    };
    auto drainer = tovalo::testing::start(*rt, drain(session, repository, &drained, &blocks_at_drain));
    // The writer is still held at this point, so a drain that has finished did not wait for it.
    EXPECT_FALSE(drained.load());
    release = true;
    ASSERT_TRUE(drainer.wait());
    // The row of the held writer is visible as soon as the drain returns.
    EXPECT_EQ(blocks_at_drain.load(), 1u);
    ASSERT_TRUE(writer.wait());
    auto written = writer.take();
    EXPECT_TRUE(written) << written.error().to_string();

    { auto unused = live_timeline_overlay_mutation_lane("purge-" + session); }
    // Dropping the last pointer does not remove the entry at once, so at least this one is still
    // listed.
    EXPECT_GE(live_timeline_overlay_mutation_lane_entries(), 1u);
    auto held = live_timeline_overlay_mutation_lane("held-" + session);
    // Asking for another lane removes the entries that nobody holds, which leaves the held one.
    // The writer and the drain have to be over by now, or the lane of their session would count
    // too.
    EXPECT_EQ(live_timeline_overlay_mutation_lane_entries(), 1u);
}

TEST_F(LiveOverlayRecording, RowsOfEveryActivityKindAreStorable) {
    using presentation::models::blocks::ChatPresentationActivityLifecycle;
    auto run = begin_run();
    std::vector<ChatTimelineBlock> rows;
    // Command-output rows are stored with their output only (below).
    for (auto kind : {ChatPresentationActivityKind::Command, ChatPresentationActivityKind::Patch, ChatPresentationActivityKind::FileReference,
                      ChatPresentationActivityKind::Reasoning, ChatPresentationActivityKind::Event,
                      ChatPresentationActivityKind::Tool, ChatPresentationActivityKind::LivePlan}) {
        // The variants are a row without a call id, one with it, and one that has a call id and is
        // an output. Seven kinds with three variants give 21 rows.
        for (int variant = 0; variant < 3; ++variant) {
            auto row = lr::activity("k" + std::to_string(rows.size()), kind, 1, run);
            // The number of rows so far makes the call ids unique. Rows that shared one would
            // merge and the final count would be short.
            if (variant > 0) row.activity.tool_call_id = "call-" + std::to_string(rows.size());
            if (variant == 2) row.activity.lifecycle = ChatPresentationActivityLifecycle::Output;
            rows.push_back(ChatTimelineBlock{row});
        }
    }
    rows.push_back(ChatTimelineBlock{lr::patch("p", "call-p", "+a", contracts::ChatPatchStatus::Completed, 1, run)});
    auto with_output = lr::command_with_output("c", "ls", 1, 1, run);
    with_output.activity.tool_call_id = "call-c";
    rows.push_back(ChatTimelineBlock{with_output});
    auto output_row = lr::command_with_output("o", "ls", 1, 1, run);
    output_row.activity.kind = ChatPresentationActivityKind::CommandOutput;
    rows.push_back(ChatTimelineBlock{output_row});
    // The same row is reused under a new id and with a call id, so a command output is stored both
    // with and without one. Pushing copied it, so the earlier row is not affected.
    output_row.id = "o2";
    output_row.activity.tool_call_id = "call-o";
    rows.push_back(ChatTimelineBlock{output_row});
    auto written = persist(rows);
    ASSERT_TRUE(written) << written.error().to_string();
    // 21 rows from the loop, the patch, the command and two outputs make 25. An equal count means
    // that no row was refused and no two were merged.
    EXPECT_EQ(written->snapshot.blocks.size(), rows.size());
}

TEST_F(LiveOverlayRecording, WrittenRowsCarryStoredSessionMessageFacts) {
    auto run = begin_run();
    insert_session_row("s-peer");
    // The stored message belongs to call "call-1" of this session and is waiting for approval. The
    // row below claims something else for the same call.
    exec("INSERT INTO chat_session_messages (operation_id, recipient_session_id, sender_session_id, sender_call_id, "
         "chain_id, hop, created_at, sender_thread_id, delivery) VALUES ('session-message-call-1', 's-peer', $1, "
         "'call-1', 'c', 1, 1, NULL, 'needs-approval')",
         {session});
    auto row = lr::activity("sent", ChatPresentationActivityKind::Tool, 1, run);
    // Matches the sender call id of the stored message, which is the link between the row and the
    // stored fact.
    row.activity.tool_call_id = "call-1";
    presentation::messages::ChatPresentationMessage message;
    message.direction = contracts::ChatMessageDirection::Sent;
    message.from = "Me";
    message.to = "Peer";
    message.peer = {presentation::messages::ChatPresentationMessagePeerKind::Session, runtime::ChatAgent::Codex};
    message.delivery = presentation::messages::ChatPresentationMessageDelivery::Sent;
    row.activity.message = message;
    // Both the message and the display say that it was sent, so a row written as it came in would
    // show "Sent".
    row.activity.display.signal = "Sent";
    auto written = tovalo::testing::run(
        *rt, persist_live_timeline_overlay(app, session, "t1", "thread-1", {ChatTimelineBlock{row}}, {}));
    ASSERT_TRUE(written) << written.error().to_string();
    // The stored delivery wins over what the row claimed. The wire form is read back from the
    // database, so the correction was made before the write and not while showing the row.
    EXPECT_EQ(load("t1").blocks.at(0).wire["activity"]["display"]["signal"], "Needs approval");
}

} // namespace
} // namespace tovalo::chat::runs::live_timeline::overlay::recording::persistence
