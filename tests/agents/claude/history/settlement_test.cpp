// The settlement of Claude live rows against the saved transcript: which rows
// are looked for, the page walk, the saved-row move and its overlay limits,
// the end of a run with its time limit and conflicts, and the repair of ended
// runs. The saved transcript is the scripted host's; the overlay is real.
#include "agents/claude/history/settlement.hpp"

#include "history_host_fixture.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::history::settlement {
namespace {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayMarkerKind;
using platform::async::Task;

// Builds an overlay row by hand for Wanted::of. The identity key is the kind, a NUL and the id,
// and it is put together first because the lines after it move kind and id away; later it would be
// built from moved-from strings.
LiveTimelineOverlayBlock wanted_block(std::string kind, std::string id, std::optional<std::string> run,
                                      std::int64_t at, json wire = json::object()) {
    LiveTimelineOverlayBlock block;
    block.settlement.identity_key = kind + std::string(1, '\0') + id;
    block.settlement.block_kind = std::move(kind);
    block.settlement.block_id = std::move(id);
    block.settlement.run_id = std::move(run);
    block.settlement.timestamp = at;
    block.wire = std::move(wire);
    return block;
}

// Must give the same bytes as identity_key in wanted_block, since the expected key sets below are
// compared with keys taken from those rows. The NUL keeps kind and id apart, so "a" with "bc" and
// "ab" with "c" give different keys.
std::string key_of(std::string_view kind, std::string_view id) {
    return std::string(kind) + std::string(1, '\0') + std::string(id);
}

// The rows to be left out carry times from 1 to 5, below the 6 of the oldest wanted row of r1. A
// row let in by mistake therefore shows up twice: as an extra key and as an oldest time that is
// too low.
TEST(ClaudeSettlementWanted, OnlyRowsTheSavedTranscriptCanConfirmAreLookedFor) {
    auto compacting = wanted_block("system", "compacting", "r1", 5);
    compacting.settlement.marker_kind = LiveTimelineOverlayMarkerKind::ContextCompacting;
    auto compacted = wanted_block("system", "compacted", "r1", 6);
    compacted.settlement.marker_kind = LiveTimelineOverlayMarkerKind::ContextCompacted;
    auto mirror = wanted_block("activity", "mirror", "r1", 1);
    mirror.settlement.parent_progress_mirror = true;
    // Near misses stand side by side. An approval object rules a row out while a null approval
    // does not; a thinking row drops out when its id starts with "thinking-", but plain "thinking"
    // stays, and so does "thinking-r1" under the kind agent-reply.
    const std::vector<LiveTimelineOverlayBlock> blocks{
        wanted_block("activity", "approval", "r1", 1, json{{"approval", {{"id", "a"}}}}),
        wanted_block("activity", "approval-null", "r1", 40, json{{"approval", nullptr}}),
        compacting,
        compacted,
        mirror,
        wanted_block("thinking", "thinking-", "r1", 1),
        wanted_block("thinking", "thinking-r1", "r1", 1),
        wanted_block("thinking", "thinking", "r1", 30),
        wanted_block("agent-reply", "thinking-r1", "r1", 20),
        wanted_block("user", "other-run", "r2", 2),
        wanted_block("user", "no-run", std::nullopt, 3),
        wanted_block("user", "twice", "r1", 50),
        wanted_block("user", "twice", "r1", 60),
    };
    struct Case {
        std::optional<std::string> run;
        KeySet known;
        KeySet expected;
        std::int64_t oldest;
    };
    // The two "twice" rows share one key, so the set holds five keys for six wanted rows of r1.
    const KeySet of_r1{key_of("activity", "approval-null"), key_of("system", "compacted"), key_of("thinking", "thinking"),
                       key_of("agent-reply", "thinking-r1"), key_of("user", "twice")};
    // Without a run, rows of other runs and rows with no run count too. Their times 2 and 3 bring
    // the oldest down from 6 to 2.
    KeySet every = of_r1;
    every.insert({key_of("user", "other-run"), key_of("user", "no-run")});
    // Known keys must leave the time bound as well as the set. With compacted (6) and the agent
    // reply (20) known, the rows left are at 30, 40, 50 and 60, so the oldest becomes 30.
    KeySet r1_after_known = of_r1;
    r1_after_known.erase(key_of("system", "compacted"));
    r1_after_known.erase(key_of("agent-reply", "thinking-r1"));
    const std::vector<Case> cases{
        {"r1", {}, of_r1, 6},
        {std::nullopt, {}, every, 2},
        {"r1", {key_of("system", "compacted"), key_of("agent-reply", "thinking-r1")}, r1_after_known, 30},
        {"r3", {}, {}, std::numeric_limits<std::int64_t>::max()},
    };
    // A run with no rows, such as r3, gives an empty set and the largest possible time, which is
    // what a minimum over nothing starts from.
    for (const auto& c : cases) {
        const Wanted wanted = Wanted::of(blocks, c.run, c.known);
        EXPECT_EQ(wanted.keys, c.expected) << c.run.value_or("no run");
        EXPECT_EQ(wanted.oldest, c.oldest) << c.run.value_or("no run");
    }
}

TEST(ClaudeSettlementRepairKey, TheSessionANulAndTheRun) {
    // The length 3 is needed: built from the bare literal, the string would end at the NUL and
    // hold only "a".
    EXPECT_EQ(repair_key("a", "b"), std::string("a\0b", 3));
    EXPECT_EQ(repair_key("a", "b").size(), 3u);
}

// Pages handed out in order; asking past the script fails.
class ScriptedPages final : public Pages {
public:
    explicit ScriptedPages(std::vector<Result<SavedPage>> pages) : pages_(std::move(pages)) {}
    Task<Result<SavedPage>> page(std::optional<std::string> before) override {
        // The cursor is recorded before the range check, so asked.size() is the number of the
        // current call and its page sits at asked.size() - 1. A call past the script is recorded
        // as well and then fails, so a walk that goes too far cannot go unnoticed.
        asked.push_back(std::move(before));
        if (asked.size() > pages_.size()) co_return Err(AppError::internal_error("read past the script"));
        co_return pages_[asked.size() - 1];
    }
    // One cursor per call, in call order. The first is nullopt when the walk starts at the newest
    // page, and later ones should be the cursor that the page before handed out.
    std::vector<std::optional<std::string>> asked;

private:
    std::vector<Result<SavedPage>> pages_;
};

// Only the id and the time matter to the walk: the id is matched with the wanted keys under the
// kind agent-reply, and the time decides whether older pages are still worth asking for.
lr::ChatTimelineBlock saved_reply(std::string id, std::int64_t at) {
    return lr::ChatTimelineBlock{lr::reply(std::move(id), "saved", at, std::nullopt, std::nullopt)};
}

class ClaudeSettlement : public ClaudeHistoryHost {
protected:
    // REPAIRED_RUNS outlives a single test, so it is emptied on both sides of each one. A key left
    // behind would make a later repair of the same session and run start nothing.
    void SetUp() override {
        ClaudeHistoryHost::SetUp();
        REPAIRED_RUNS.reset_for_tests();
        insert_session_row(unbound);
    }
    void TearDown() override {
        REPAIRED_RUNS.reset_for_tests();
        ClaudeHistoryHost::TearDown();
    }

    Result<std::vector<lr::ChatTimelineBlock>> walk(ScriptedPages& pages, const Wanted& wanted) {
        return await(saved_rows(pages, wanted));
    }
    // Replaces all rows of one target, so an empty vector clears it. The revision just loaded goes
    // into replace, and the load must therefore come right before the write. It returns void
    // because the ASSERT macros need that; a failed one leaves only this helper, not the calling
    // test.
    void store(const std::string& target, std::vector<lr::ChatTimelineBlock> rows,
               const std::optional<std::string>& of = std::nullopt) {
        const std::string owner = of.value_or(session);
        auto current = repository.load(owner, target);
        ASSERT_TRUE(current);
        auto blocks = chat::runs::live_timeline::overlay::recording::persistence::prepare_live_overlay_incoming(
            std::move(rows), std::string(kHostNative), false, std::nullopt);
        ASSERT_TRUE(blocks);
        ASSERT_TRUE(repository.replace(owner, target, current->revision, std::move(*blocks)));
    }
    // Reads under the fixture's own session only; rows stored for another owner through the last
    // argument of store do not appear here. A failed load is reported and gives an empty list.
    std::vector<std::string> stored_ids(const std::string& target) {
        std::vector<std::string> ids;
        auto stored = repository.load(session, target);
        EXPECT_TRUE(stored);
        if (!stored) return ids;
        for (const auto& block : stored->blocks) ids.push_back(block.settlement.block_id);
        return ids;
    }
    // A failed query is reported as a test failure and then reads as not marked, so the
    // expectation inside is what tells an error from a missing mark.
    bool marked(const std::string& run) {
        auto has = repository.has_pending_settled_run_reconciliation(session, run);
        EXPECT_TRUE(has);
        return has && *has;
    }
    void mark(const std::string& run) { ASSERT_TRUE(repository.record_pending_settled_run_reconciliation(session, run)); }
    // Counts close requests seen by the scripted host. Tests compare it with host_starts() to show
    // that each host opened was also stopped, on the failing paths too.
    std::size_t stopped_hosts() const { return requests("close").size(); }
    // The id links a live row to the transcript: the saved message "a1" confirms the live row
    // "msg-a1:text". An id without such a message, like "live-only", can never be confirmed and
    // stays in the overlay.
    static lr::ChatTimelineBlock live_reply(std::string id, const std::string& run, std::int64_t at = 1767225600000) {
        return lr::ChatTimelineBlock{lr::reply(std::move(id), "live", at, std::nullopt, run)};
    }
    // Main conversation: "a1" and "a2" saved; subagent "agent7": "s1" saved.
    void saved_transcripts() {
        scenario({history_rule(json{{"method", "history"}},
                               json{{"messages", json::array({host_assistant("a1", "first"), host_assistant("a2", "second")})}}),
                  history_rule(json{{"method", "subagentHistory"}},
                               json{{"messages", json::array({host_assistant("s1", "sub")})}})});
    }
    Result<void> ended(const std::string& run, bool pending = true) {
        return await(settle_ended_run(app, pool_, session, run, pending, options()));
    }
    void run_settle(const std::string& run) {
        SettleOptions settle;
        settle.host = options();
        await(settle_then_true(app, session, run, settle));
    }
    // settle_run yields no value, so this wrapper gives the waiting test helpers a bool to
    // receive. Its parameters are taken by value, which lets the coroutine frame own them while a
    // test carries on beside it.
    static Task<bool> settle_then_true(AppPtr app, std::string app_session_id, std::string run, SettleOptions settle) {
        co_await settle_run(std::move(app), std::move(app_session_id), std::move(run), settle);
        co_return true;
    }
    // Stands for a move that is still running. It sleeps for an hour, so whoever spawns it must
    // abort it.
    static Task<void> never_ending() { co_await platform::async::sleep(std::chrono::hours(1)); }
    // The search goes on one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa". The log warnings counted here do not overlap.
    static std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    const std::string unbound = "s-unbound-" + utils::ids::new_v4_uuid();
};

TEST_F(ClaudeSettlement, SavedRowsWalkPagesOnlyAsFarAsTheWantedRowsNeed) {
    // The second value is the time of the oldest wanted row. The saved w1 at 999000 is a second
    // older than that and must still be found, as live and saved times of a row may differ.
    const Wanted both{{key_of("agent-reply", "w1"), key_of("agent-reply", "w2")}, 1000000};
    // Both wanted rows are on the first page, so the cursor "b1" is not followed. The row x is not
    // wanted and must not be in the result, hence two rows out of three.
    ScriptedPages one({SavedPage{{saved_reply("w1", 999000), saved_reply("w2", 1000000), saved_reply("x", 1)}, "b1"}});
    auto found = walk(one, both);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 2u);
    EXPECT_EQ(one.asked, (std::vector<std::optional<std::string>>{std::nullopt}));

    // A page without rows says nothing about time: the walk goes on past it.
    ScriptedPages rowless({SavedPage{{}, "b1"}, SavedPage{{saved_reply("w1", 999000)}, "b2"},
                           SavedPage{{saved_reply("w2", 1000000)}, std::nullopt}});
    found = walk(rowless, both);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 2u);
    EXPECT_EQ(rowless.asked, (std::vector<std::optional<std::string>>{std::nullopt, "b1", "b2"}));

    // Five minutes before the oldest wanted row still counts; a millisecond more does not.
    const Wanted missing{{key_of("agent-reply", "gone")}, 1000000};
    // The bound is 1000000 - 300000 = 700000. The row at 700000 lies on it, so "b1" is asked for;
    // the row at 699999 is past it, so "b2" is not. Rows not found are no error: the result is
    // just empty.
    ScriptedPages edge({SavedPage{{saved_reply("x", 700000)}, "b1"}, SavedPage{{saved_reply("y", 699999)}, "b2"}});
    found = walk(edge, missing);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(edge.asked, (std::vector<std::optional<std::string>>{std::nullopt, "b1"}));

    // With no wanted keys the walk must end before its first request. The empty script would
    // answer any request with an error.
    ScriptedPages nothing({});
    found = walk(nothing, Wanted{});
    ASSERT_TRUE(found);
    EXPECT_TRUE(nothing.asked.empty());

    // The first page already held w1, yet the error of the second page is the whole result. A
    // partial list would look like a finished walk to the caller.
    ScriptedPages failing({SavedPage{{saved_reply("w1", 999000)}, "b1"}, Err(AppError::external_service_error("down"))});
    found = walk(failing, both);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().to_string(), "External service error: down");
}

TEST_F(ClaudeSettlement, TheSavedRowMoveReadsOnlyWhatItCanConfirm) {
    saved_transcripts();
    const std::string run = "run-1";
    // Nothing wanted: no history is opened.
    store(session, {lr::ChatTimelineBlock{lr::thinking(run, 1)}});
    ASSERT_TRUE(await(settle_saved_rows(session, session, app, options())));
    EXPECT_EQ(host_starts(), 0u);

    // Not the session and not an agent id: opened, closed, nothing written.
    store("agent-x", {live_reply("msg-a1:text", run)});
    // The id in agent-x equals one saved in the main conversation. That it stays, with no history
    // request made, shows that the target is not looked up in another transcript.
    ASSERT_TRUE(await(settle_saved_rows(session, "agent-x", app, options())));
    EXPECT_GT(host_starts(), 0u);
    EXPECT_EQ(stopped_hosts(), host_starts());
    EXPECT_TRUE(requests("history").empty());
    EXPECT_EQ(stored_ids("agent-x"), std::vector<std::string>{"msg-a1:text"});

    // Rows of every run that the transcript holds leave the overlay.
    store(session, {live_reply("msg-a1:text", run), live_reply("msg-a2:text", "run-2"), live_reply("live-only", run)});
    store("agent7", {live_reply("msg-s1:text", run)});
    ASSERT_TRUE(await(settle_saved_rows(session, session, app, options())));
    EXPECT_EQ(stored_ids(session), std::vector<std::string>{"live-only"});
    ASSERT_TRUE(await(settle_saved_rows(session, "agent7", app, options())));
    EXPECT_TRUE(stored_ids("agent7").empty());
    EXPECT_EQ(requests("subagentHistory").at(0)["agentId"], "agent7");
    EXPECT_EQ(requests("history").at(0)["limit"], 100);
    EXPECT_EQ(stopped_hosts(), host_starts());

    // A failing page is returned after the host stopped; the overlay stays.
    scenario({{{"match", {{"method", "history"}}}, {"actions", json::array({{{"answer", {{"error", "unreadable"}}}}})}}});
    auto failed = await(settle_saved_rows(session, session, app, options()));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("unreadable"), std::string::npos);
    EXPECT_EQ(stored_ids(session), std::vector<std::string>{"live-only"});
    EXPECT_EQ(stopped_hosts(), host_starts());
}

TEST_F(ClaudeSettlement, AnEndedRunWithoutRowsOnlyLosesItsMark) {
    mark("run-x");
    // The overlay is not empty, but its row belongs to run-y. Rows of other runs must neither keep
    // the mark of run-x nor cause a host to be started for it.
    store(session, {live_reply("msg-a1:text", "run-y")});
    ASSERT_TRUE(ended("run-x"));
    EXPECT_FALSE(marked("run-x"));
    EXPECT_EQ(host_starts(), 0u);
}

TEST_F(ClaudeSettlement, AnInvalidTargetStaysUnresolvedWhileTheOthersSettle) {
    saved_transcripts();
    const std::string run = "run-1";
    mark(run);
    store(session, {live_reply("msg-a1:text", run), live_reply("msg-a2:text", "run-2")});
    store("agent7", {live_reply("msg-s1:text", run)});
    store("agent-x", {live_reply("msg-a1:text", run), live_reply("msg-q:text", run)});
    // Success here means that the scan went through, not that all rows were settled. The mark is
    // what tells the two apart, so callers that need to know must look at it.
    ASSERT_TRUE(ended(run));
    EXPECT_TRUE(marked(run));  // the invalid target's rows are unresolved
    EXPECT_EQ(stored_ids(session), std::vector<std::string>{"msg-a2:text"});  // another run's row stays
    EXPECT_TRUE(stored_ids("agent7").empty());
    EXPECT_EQ(stored_ids("agent-x"), (std::vector<std::string>{"msg-a1:text", "msg-q:text"}));
    EXPECT_EQ(stopped_hosts(), host_starts());

    // With the invalid target gone, everything is resolved and the mark goes.
    store("agent-x", {});
    // The mark is still set from the first pass, so this second call needs no new one. The row a2
    // now belongs to the run itself, and this time it is removed.
    store(session, {live_reply("msg-a2:text", run)});
    ASSERT_TRUE(ended(run));
    EXPECT_FALSE(marked(run));
    EXPECT_TRUE(stored_ids(session).empty());
}

TEST_F(ClaudeSettlement, ConflictsAreRetriedThreeTimesPerTarget) {
    saved_transcripts();
    const std::string run = "run-1";
    mark(run);
    store(session, {live_reply("msg-a1:text", run)});
    store("agent7", {live_reply("msg-s1:text", run)});
    {
        // The two conflicts are used up by the first target, whose third attempt succeeds; the
        // second target then succeeds at once, which makes 3 + 1 = 4. The inner block ends this
        // injection before the next one is set up.
        ScopedSettledRunConflictsForTests conflicts(2);
        ASSERT_TRUE(ended(run));
        EXPECT_EQ(conflicts.attempts(), 4u);  // three for the first target, one for the second
    }
    EXPECT_FALSE(marked(run));

    // The first pass removed both rows and the mark, so all three are put back.
    mark(run);
    store(session, {live_reply("msg-a1:text", run)});
    store("agent7", {live_reply("msg-s1:text", run)});
    // Three conflicts use up the three attempts of the first target. The error ends the whole
    // settlement, so rows of both targets and the mark stay for a later repair.
    ScopedSettledRunConflictsForTests conflicts(3);
    auto failed = ended(run);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "CONFLICT");
    EXPECT_EQ(conflicts.attempts(), 3u);  // the second target was never tried
    EXPECT_TRUE(marked(run));
    EXPECT_EQ(stored_ids(session), std::vector<std::string>{"msg-a1:text"});
    EXPECT_EQ(stored_ids("agent7"), std::vector<std::string>{"msg-s1:text"});
    EXPECT_EQ(stopped_hosts(), host_starts());
}

TEST_F(ClaudeSettlement, TheEndOfARunSettlesOrLeavesItForRepair) {
    saved_transcripts();
    platform::log::capture_start();
    // Finalization refused (no such active run): nothing at all.
    run_settle("run-unknown");
    EXPECT_FALSE(marked("run-unknown"));
    EXPECT_EQ(host_starts(), 0u);

    // Settled with a row left unresolved: the key is recorded, the mark stays.
    const std::string run = begin_run();
    // One row that the transcript confirms and one that it does not. Nothing here calls mark(), so
    // the mark found afterwards was written by settle_run itself.
    store(session, {live_reply("msg-a1:text", run), live_reply("live-only", run)});
    run_settle(run);
    EXPECT_TRUE(REPAIRED_RUNS.contains(repair_key(session, run)));
    EXPECT_TRUE(marked(run));
    EXPECT_EQ(stored_ids(session), std::vector<std::string>{"live-only"});

    // Three conflicts: the warning ends with the error, the mark stays, no key.
    chat::runs::registry::cancel_chat_run_finalization(session, run);
    REPAIRED_RUNS.reset_for_tests();
    {
        ScopedSettledRunConflictsForTests conflicts(3);
        run_settle(run);
    }
    EXPECT_FALSE(REPAIRED_RUNS.contains(repair_key(session, run)));
    EXPECT_TRUE(marked(run));
    EXPECT_EQ(stopped_hosts(), host_starts());
    const std::string logs = platform::log::capture_take();
    EXPECT_NE(logs.find("WARN app::agents::claude::history::settlement: The live rows of the ended Claude run '" + run +
                        "' of session '" + session + "' wait for repair: Conflict: "),
              std::string::npos)
        << logs;
}

TEST_F(ClaudeSettlement, AMarkThatCannotBeWrittenGivesTheFinalizationBack) {
    const std::string run = begin_run();
    // Without this table the mark cannot be written, which is the failure wanted here. The run
    // must then not stay in finalization, as nothing would be on record to finish its cleanup
    // later.
    exec("DROP TABLE chat_pending_terminal_overlay_cleanups", {});
    platform::log::capture_start();
    run_settle(run);
    const std::string logs = platform::log::capture_take();
    EXPECT_NE(logs.find("ERROR app::agents::claude::history::settlement: Could not record the ended Claude run '" + run +
                        "' for overlay cleanup: "),
              std::string::npos)
        << logs;
    EXPECT_FALSE(chat::runs::registry::chat_run_is_finalizing(session, run));
    EXPECT_EQ(host_starts(), 0u);
}

TEST_F(ClaudeSettlement, ASettlementPastItsLimitIsAbandonedAndItsHostStopped) {
    // The history request is never answered; only the 45 seconds end it.
    scenario({{{"match", {{"method", "history"}}}, {"actions", json::array()}}});
    // Time moves only when the test moves it, so the limit is reached without waiting 45 real
    // seconds. The settlement has to run on this runtime, and its host is given the same one
    // below.
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto manual = tovalo::testing::make_runtime(clock);
    const std::string run = begin_run();
    store(session, {live_reply("msg-a1:text", run)});
    platform::log::capture_start();
    SettleOptions settle;
    settle.host = options();
    // With a shorter limit the request itself would fail first, and the test would see a failed
    // page instead of an abandoned scan.
    settle.host.request_limit = 100s;  // beyond the settlement's own limit
    settle.host.runtime = manual.get();
    auto started = tovalo::testing::start(*manual, settle_then_true(app, session, run, settle));
    // The clock may move only after the history request has reached the host. Otherwise the time
    // could run out before the settlement is waiting for the answer that never comes.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return requests("history").size() == 1; }));
    // At 45 seconds the settlement's own limit is reached, while the 100 seconds of the request
    // are not.
    tovalo::testing::advance_when_asleep(*manual, *clock, 2, 45s);
    ASSERT_TRUE(started.wait());
    const std::string logs = platform::log::capture_take();
    EXPECT_NE(logs.find("The live rows of the ended Claude run '" + run + "' of session '" + session +
                        "' wait for repair: the scan took too long"),
              std::string::npos)
        << logs;
    // The mark stays and no key is recorded, so a later load is still free to repair this run.
    EXPECT_TRUE(marked(run));
    EXPECT_FALSE(REPAIRED_RUNS.contains(repair_key(session, run)));
    EXPECT_EQ(stopped_hosts(), host_starts());
}

TEST_F(ClaudeSettlement, OverlayLimitsStartOneMovePerThresholdAndTarget) {
    // Every move of the unbound session fails and says so: one warning per move.
    store(unbound, {live_reply("live", "run-1")}, unbound);
    platform::log::capture_start();
    OverlayLimits limits(options());
    const std::string warning = "Could not move the saved rows of timeline '" + unbound + "' of session '" + unbound +
                                "' out of its live overlay: Validation error: This is not a Claude session.";
    // Joining the move matters before the next step: a move still running holds back the next one,
    // and the steps would then depend on timing.
    auto finish = [&] {
        auto& task = limits.limits.at(unbound).task;
        ASSERT_TRUE(task);
        ASSERT_TRUE(await(task.join()));
    };
    struct Step {
        std::uint64_t count;
        bool starts;
        std::optional<std::uint64_t> threshold;  // none: no entry
    };
    // The threshold is the next multiple of 64 above the count. 63 is too low to create an entry,
    // 64 starts a move and sets 128, 100 and 127 change nothing, and 128 starts another and sets
    // 192. A fall to 10 starts nothing but lowers the threshold to 64, so that 64 starts a move
    // again.
    const std::vector<Step> steps{{63, false, std::nullopt}, {64, true, 128}, {100, false, 128}, {127, false, 128},
                                  {128, true, 192},          {10, false, 64}, {64, true, 128}};
    std::size_t moves = 0;
    for (const auto& step : steps) {
        limits.observe(app, unbound, unbound, step.count);
        if (step.threshold) {
            ASSERT_TRUE(limits.limits.contains(unbound)) << step.count;
            EXPECT_EQ(limits.limits.at(unbound).next_threshold, *step.threshold) << step.count;
        } else {
            EXPECT_FALSE(limits.limits.contains(unbound)) << step.count;
        }
        if (step.starts) {
            ++moves;
            finish();
            // The warning count must equal the moves expected so far, so a move started by one of
            // the quiet steps before would also be noticed here.
            EXPECT_TRUE(tovalo::testing::eventually(
                [&] { return occurrences(platform::log::capture_peek(), warning) == moves; }))
                << step.count;
        }
    }
    // A move still running holds the next one back even past its threshold.
    limits.limits.at(unbound).task = platform::async::spawn_with_handle(*rt, never_ending());
    limits.observe(app, unbound, unbound, 500);
    EXPECT_EQ(limits.limits.at(unbound).next_threshold, 128u);
    limits.limits.at(unbound).task.abort();
    // Three steps start a move, at 64, 128 and 64 again. A fourth warning would mean that the
    // observation of 500 got through.
    EXPECT_EQ(occurrences(platform::log::capture_take(), warning), 3u);
}

TEST_F(ClaudeSettlement, RepairsStartOncePerEndedRunAndProcess) {
    const std::string active = "run-b";
    // Each run has a live row in the overlay, because a run without rows would settle quietly and
    // leave no warning to count.
    store(unbound, {live_reply("x", "run-a"), live_reply("y", "run-a"), live_reply("z", active), live_reply("w", "run-c")},
          unbound);
    // run-a appears twice but must be repaired once. The last three carry a number, a null and no
    // run id at all, and none of them names a run to repair.
    std::vector<json> blocks{json{{"runId", "run-a"}}, json{{"runId", "run-a"}}, json{{"runId", active}},
                             json{{"runId", 7}}, json{{"runId", nullptr}}, json{{"id", "no-run"}}};
    platform::log::capture_start();
    SettlingEndedRunRepair repair(options());
    const auto warning = [&](const std::string& run) {
        return "WARN app::agents::claude::history::settlement: Could not repair the live rows of the ended Claude run '" +
               run + "' of session '" + unbound + "': Validation error: This is not a Claude session.";
    };
    repair.repair_ended_runs(app, unbound, blocks, active);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return occurrences(platform::log::capture_peek(), warning("run-a")) == 1; }));
    EXPECT_TRUE(REPAIRED_RUNS.contains(repair_key(unbound, "run-a")));
    EXPECT_FALSE(REPAIRED_RUNS.contains(repair_key(unbound, active)));
    // The number 7 must not be turned into the text "7" and taken for a run.
    EXPECT_EQ(REPAIRED_RUNS.contains(repair_key(unbound, "7")), false);

    // A second load starts nothing; a run repaired after it shows the tasks have run.
    repair.repair_ended_runs(app, unbound, blocks, active);
    repair.repair_ended_runs(app, unbound, {json{{"runId", "run-c"}}}, std::nullopt);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return occurrences(platform::log::capture_peek(), warning("run-c")) == 1; }));
    EXPECT_EQ(occurrences(platform::log::capture_peek(), warning("run-a")), 1u);

    // After a restart the next load repairs again.
    REPAIRED_RUNS.reset_for_tests();
    repair.repair_ended_runs(app, unbound, blocks, active);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return occurrences(platform::log::capture_peek(), warning("run-a")) == 2; }));
    EXPECT_EQ(occurrences(platform::log::capture_take(), warning(active)), 0u);
}

TEST_F(ClaudeSettlement, ARepairOfTheActiveRunDoesNothing) {
    const std::string run = begin_run();
    store(session, {live_reply("x", run)});
    platform::log::capture_start();
    ASSERT_TRUE(await(repair_ended_run(app, session, run, options())));
    EXPECT_FALSE(marked(run));
    EXPECT_EQ(host_starts(), 0u);
    EXPECT_EQ(platform::log::capture_take().find("settlement"), std::string::npos);

    // Ended and marked, its saved rows leave the overlay and the mark goes.
    saved_transcripts();
    // run-old is not the active run, so its repair goes ahead although another run of the same
    // session is still active. Its only row sits under a subagent, so the repair has to look
    // beyond the session's main timeline.
    store("agent7", {live_reply("msg-s1:text", "run-old")});
    ASSERT_TRUE(await(repair_ended_run(app, session, "run-old", options())));
    EXPECT_TRUE(stored_ids("agent7").empty());
    EXPECT_FALSE(marked("run-old"));
}

} // namespace
} // namespace tovalo::agents::claude::history::settlement
