// Reconciling a settled run's overlay rows with canonical history: one target
// (what is scanned, what goes, lost races) and every target of a session
// (the marker as the run's authority, the collected failures).
#include "agents/codex/history/session_access/chat/settled_run_overlay_reconciliation_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovalo::testing::settled_run {
namespace {

using namespace std::string_literals;
using Reconciled = settled::SettledRunTargetReconciled;
using Failed = settled::SettledRunTargetFailed;

// The repository's conflict text when a replace names a revision that is no longer current. The
// three-race case below expects it word for word, wrapped in the commit-failure prefix.
constexpr std::string_view kConcurrentChange =
    "Conflict: Live timeline overlay changed concurrently; reload before publishing";

// Covers both ways a target is left alone. "other-runs" holds no row of the run, and "empty" was
// never stored. The watched timeline does hold a row of the run, but the watched follower is
// authorized for it. None of the three may reach history or change the stored overlay.
TEST_F(SettledRunOverlayTest, TargetsWithoutRowsOfTheRunOrWithOnlyAuthorizedWatchedRowsAreNotWritten) {
    // The watched thread's timeline: target, thread and run share one id.
    const std::string watched_id = run_id;
    // The entry reads session, target, thread, run. It covers "w1" but not the later "mine", which
    // sits on thread-1 of the same target.
    watched->authorized.insert({session, watched_id, watched_id, run_id});
    store("other-runs", {block_of(event("e1", "run-other")), block_of(event("e2", "run-other"), "thread-2")});
    store(watched_id, {block_of(event("w1", run_id), watched_id), block_of(event("w2", "run-other"), watched_id)});
    mark();
    // The c_str() gives the braced list a single element type, const char*, which the loop then
    // turns into a std::string for each target.
    for (const std::string target : {"other-runs", "empty", watched_id.c_str()}) {
        const auto before = load(target);
        EXPECT_EQ(reconcile_target(target), settled::SettledRunTargetOutcome(Reconciled{0, 0})) << target;
        EXPECT_EQ(load(target), before) << target;
    }
    EXPECT_TRUE(history->questions().empty());

    // One row of the run that is not the watched follower's makes the target ours.
    store(watched_id, {block_of(event("w1", run_id), watched_id), block_of(event("mine", run_id), "thread-1")});
    // With "mine" in the target, "w1" is scanned as well. The two rows lie on two threads, so
    // history is asked twice. No answer is scripted, so both rows stay unresolved and both counts
    // are 2.
    EXPECT_EQ(reconcile_target(watched_id), settled::SettledRunTargetOutcome(Reconciled{2, 2}));
    EXPECT_EQ(history->questions().size(), 2u);
}

// Separates rows that go at once from rows that merely resemble them. Of the ten stored rows, five
// go without a scan, one belongs to another run and four are put to history. Sending a lookalike
// down the quick path would drop a row that history may not hold.
TEST_F(SettledRunOverlayTest, EphemeralRowsGoWithoutAScanWhileTheirLookalikesNeedHistory) {
    auto approval_null = block_of(event("approval-null", run_id));
    // The member is present but null, so this row asks for no approval and must be scanned, unlike
    // "asking" below.
    approval_null.wire["approval"] = nullptr;
    const std::vector<LiveTimelineOverlayBlock> scanned{
        block_of(thinking("reasoning-1", run_id)),   // a "thinking" row not named "thinking-"
        block_of(event("thinking-1", run_id)),       // named "thinking-" but not a "thinking" row
        approval_null,
        block_of(event("never-saved", run_id)),
    };
    // The first five rows go unscanned: two thinking rows whose ids start with "thinking-" (a bare
    // prefix is enough), a compacting row, an open approval and a row with the mirror flag set.
    // "foreign" belongs to another run and must survive.
    std::vector<LiveTimelineOverlayBlock> blocks{
        block_of(thinking("thinking-" + run_id, run_id)),
        block_of(thinking("thinking-", run_id)),
        block_of(compacting("compacting", run_id)),
        block_of(asking_approval("asking", run_id)),
        block_of(event("mirror", run_id), "thread-1", true),
        block_of(event("foreign", "run-other")),
    };
    blocks.insert(blocks.end(), scanned.begin(), scanned.end());
    store("thread-1", blocks);
    mark();
    // Three of the four scanned rows are shown. "never-saved" is held back, so it is the one
    // unresolved row behind the Reconciled{1, 1} below.
    history->answer("thread-1", showing({key(scanned[0]), key(scanned[1]), key(scanned[2])}));

    EXPECT_EQ(reconcile_target("thread-1"), settled::SettledRunTargetOutcome(Reconciled{1, 1}));
    const auto asked = history->questions();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].thread, "thread-1");
    EXPECT_EQ(asked[0].label, "normal-completion");
    // The exact set matters: a sixth kind of row here would mean an ephemeral or foreign row was
    // sent to history, and a missing one would mean a lookalike was dropped unseen.
    EXPECT_EQ(asked[0].keys, (KeySet{key(scanned[0]), key(scanned[1]), key(scanned[2]), key(scanned[3])}));
    // The survivors keep their stored order, "foreign" from the first group and "never-saved" from
    // the end.
    EXPECT_EQ(ids(load("thread-1").blocks), (std::vector<std::string>{"foreign", "never-saved"}));
}

// An empty scan set must not be taken for "nothing to do": the target is still written, its two
// rows go, and the counts are 0 because nothing was left for history to resolve.
TEST_F(SettledRunOverlayTest, OnlyEphemeralRowsAreRemovedWithoutAskingHistory) {
    store("thread-1", {block_of(thinking("thinking-" + run_id, run_id)), block_of(asking_approval("asking", run_id))});
    mark();
    EXPECT_EQ(reconcile_target("thread-1"), settled::SettledRunTargetOutcome(Reconciled{0, 0}));
    EXPECT_TRUE(history->questions().empty());
    EXPECT_TRUE(load("thread-1").blocks.empty());
}

// A target is reduced as a whole or not at all. Row "a" could go on thread-1's answer alone, yet
// the failed scan of thread-2 keeps it in place, so the target is never left half reconciled.
TEST_F(SettledRunOverlayTest, OneFailedThreadScanFailsTheTargetAndWritesNothing) {
    store("thread-1", {block_of(event("a", run_id), "thread-1"), block_of(event("b", run_id), "thread-2")});
    mark();
    // The key is taken from the stored block, so it is the same key the reconciliation builds from
    // its own load.
    history->answer("thread-1", showing({key(load("thread-1").blocks[0])}));
    history->answer("thread-2", failing(AppError::external_service_error("thread/items/list returned no data array")));
    const auto before = load("thread-1");
    EXPECT_EQ(reconcile_target("thread-1"),
              settled::SettledRunTargetOutcome(Failed{{"exact-history source scan failed: External service error: "
                                                       "thread/items/list returned no data array"}}));
    EXPECT_EQ(load("thread-1"), before);
    EXPECT_EQ(history->questions().size(), 2u);
}

// A commit names the revision its rows were loaded at, so a write in between makes it fail. The
// reconciliation must then load and scan afresh, because the new rows were never checked against
// history. Three lost commits in a row end the target with a failure.
TEST_F(SettledRunOverlayTest, LostRacesReloadAndScanAgainUpToThreeAttempts) {
    struct Case {
        int races;
        settled::SettledRunTargetOutcome outcome;
        std::vector<std::string> left;
    };
    // With 2 races, the first two commits fail and the third removes "saved", "late-1" and
    // "late-2". With 3 races the last commit fails too, so every row stays, including "late-3",
    // which arrived after the last scan.
    const std::vector<Case> cases{
        {2, Reconciled{0, 0}, {}},
        {3, Failed{{fmt::format("settled-run overlay commit failed: {}", kConcurrentChange)}},
         {"saved", "late-1", "late-2", "late-3"}},
    };
    mark();
    for (const auto& c : cases) {
        store("thread-1", {block_of(event("saved", run_id))});
        // History shows the late rows from the start, so a row that is left behind can be blamed
        // on the lost commit and not on an unresolved scan.
        history->answer("thread-1", showing({key(block_of(event("saved", run_id))), key(block_of(event("late-1", run_id))),
                                               key(block_of(event("late-2", run_id))), key(block_of(event("late-3", run_id)))}));
        // The fixture keeps its questions across cases, and the count of 3 below is meant for one
        // case.
        history->asked.clear();
        // Another writer adds a row of the run just before each of the first `races` commits.
        auto racing = std::make_shared<std::atomic<int>>(0);
        // The hook sits on this repository, which the reconciliation commits through. The hook's
        // own write uses a second repository without a hook, so it does not run the hook again.
        Repository raced(pool_);
        raced.set_before_replace_for_testing([this, racing, races = c.races](std::string_view s, std::string_view t) {
            const int n = ++*racing;
            // Past the scripted number of races the hook adds nothing and the commit meets the
            // revision it expects.
            if (n > races) return;
            Repository writer(pool_);
            auto current = writer.load(s, t);
            // An ASSERT inside the lambda leaves just the lambda. The failure is recorded, and the
            // test body goes on to its own checks.
            ASSERT_TRUE(current);
            auto blocks = current->blocks;
            blocks.push_back(block_of(event(fmt::format("late-{}", n), run_id)));
            ASSERT_TRUE(writer.replace(s, t, current->revision, std::move(blocks)));
        });
        EXPECT_EQ(reconcile_target("thread-1", raced), c.outcome) << c.races;
        EXPECT_EQ(ids(load("thread-1").blocks), c.left) << c.races;
        // Each attempt scanned the rows it was about to commit.
        const auto asked = history->questions();
        // Both cases need three scans: two lost attempts and a successful one, or three lost ones.
        // The key sets grow 1, 2, 3 as each race adds a row, which proves that each attempt used a
        // fresh load.
        ASSERT_EQ(asked.size(), 3u) << c.races;
        EXPECT_EQ(asked[0].keys.size(), 1u);
        EXPECT_EQ(asked[1].keys.size(), 2u);
        EXPECT_EQ(asked[2].keys.size(), 3u);
    }
}

// A lost commit is retried through a reload, and here that reload fails as well. The target must
// end there with the reload's error, without another attempt on rows it could not read.
TEST_F(SettledRunOverlayTest, AFailedReloadEndsTheTarget) {
    store("thread-1", {block_of(event("saved", run_id))});
    mark();
    Repository raced(pool_);
    // SQL evaluates both right-hand sides against the old row, so the column and the revision
    // inside the JSON move together: 1 becomes 1001 in both. The snapshot stays consistent and the
    // commit fails on the revision alone.
    raced.set_before_replace_for_testing([this](std::string_view s, std::string_view t) {
        // Another writer moved the target on, and the next read of it fails.
        exec("UPDATE chat_live_timeline_overlays SET revision = revision + 1000, "
             "snapshot_json = json_set(snapshot_json, '$.revision', revision + 1000) "
             "WHERE app_session_id = $1 AND timeline_target_id = $2",
             {std::string(s), std::string(t)});
        // Renaming the table breaks the next load with an SQL error, after the first load has
        // already succeeded.
        exec("ALTER TABLE chat_live_timeline_overlay_revisions RENAME TO chat_live_timeline_overlay_revisions_away");
    });
    const auto outcome = reconcile_target("thread-1", raced);
    const auto* failed = std::get_if<Failed>(&outcome);
    ASSERT_NE(failed, nullptr);
    ASSERT_EQ(failed->failures.size(), 1u);
    // The text after the prefix comes from the database, so just the part up to it is compared.
    EXPECT_TRUE(failed->failures[0].starts_with("settled-run overlay reload failed: SQL error: "))
        << failed->failures[0];
}

// An empty failure list is the sole mark of a complete outcome. Otherwise the error carries the
// count and the first entry, so "second" appears in the 2 but not by name.
TEST_F(SettledRunOverlayTest, CompleteOutcomesPassAndIncompleteOnesNameTheCountAndTheFirstFailure) {
    EXPECT_TRUE(settled::SettledRunOverlayReconciliation{}.ensure_complete());
    auto incomplete = settled::SettledRunOverlayReconciliation{{"first", "second"}}.ensure_complete();
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().to_string(),
              "External service error: Settled-run live timeline overlay reconciliation had 2 target or source "
              "failures; first failure: first");
}

// Without a marker the call is refused before any row is read against history. The row of the run
// stays, although nothing else would protect it.
TEST_F(SettledRunOverlayTest, WithoutTheMarkerNothingIsTouched) {
    store("thread-1", {block_of(event("a", run_id))});
    const auto before = load("thread-1");
    auto refused = reconcile_session();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Conflict: Settled-run overlay reconciliation has no pending cleanup journal");
    EXPECT_EQ(load("thread-1"), before);
    EXPECT_TRUE(history->questions().empty());
}

// Goes through the whole session call twice: once with nothing to reduce, once with two targets.
// The marker goes in both cases, since neither leaves a failure.
TEST_F(SettledRunOverlayTest, EveryTargetOfTheSessionIsReconciledAndTheMarkerCleared) {
    mark();
    // No overlay at all: complete, and the marker goes.
    auto trivial = reconcile_session();
    ASSERT_TRUE(trivial) << trivial.error().to_string();
    EXPECT_TRUE(trivial->failures.empty());
    EXPECT_FALSE(marked());

    // The run's rows on the turn's thread and on a child thread's target.
    store("thread-1", {block_of(event("a", run_id)), block_of(event("foreign", "run-other"))});
    store("child", {block_of(event("c", run_id), "child")});
    // The first call cleared the marker, so the run needs a new one before it can be reconciled
    // again.
    mark();
    history->answer("thread-1", showing({key(block_of(event("a", run_id)))}));
    history->answer("child", showing({key(block_of(event("c", run_id), "child"))}));
    auto complete = reconcile_session();
    ASSERT_TRUE(complete) << complete.error().to_string();
    EXPECT_TRUE(complete->failures.empty());
    EXPECT_EQ(ids(load("thread-1").blocks), std::vector<std::string>{"foreign"});
    EXPECT_TRUE(load("child").blocks.empty());
    EXPECT_FALSE(marked());
    EXPECT_TRUE(std::move(*complete).ensure_complete());
}

// Targets stand alone: one that stays incomplete does not undo or block another. The call itself
// succeeds and carries the failure in its list, while the marker stays so that the run can be
// reconciled again later.
TEST_F(SettledRunOverlayTest, AnIncompleteTargetKeepsTheMarkerAndTheOtherTargetsCommit) {
    // Target and thread differ on purpose here. Rows are stored by target, while the scripted
    // answers are looked up by the thread of the block.
    store("done", {block_of(event("a", run_id), "thread-1")});
    store("pending", {block_of(event("kept", run_id), "thread-2")});
    mark();
    history->answer("thread-1", showing({key(block_of(event("a", run_id)))}));
    history->answer("thread-2", unresolved(2));
    auto outcome = reconcile_session();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // The two counts have different sources. The 2 is what the scan of thread-2 reported as
    // unresolved, and the 1 is the single row left in the target.
    EXPECT_EQ(outcome->failures, std::vector<std::string>{"settled-run overlay reconciliation incomplete: "
                                                          "exact_unresolved_count=2 reduction_unresolved_count=1"});
    EXPECT_TRUE(load("done").blocks.empty());
    EXPECT_EQ(ids(load("pending").blocks), std::vector<std::string>{"kept"});
    EXPECT_TRUE(marked());
}

// The marker is deleted last, after the targets are committed. When that delete fails the call
// fails, but the reduced rows stay gone and the marker still names the run as pending.
TEST_F(SettledRunOverlayTest, AFailingMarkerDeleteFailsTheCallAfterEveryTargetWasReduced) {
    store("thread-1", {block_of(event("a", run_id))});
    mark();
    history->answer("thread-1", showing({key(block_of(event("a", run_id)))}));
    // The trigger aborts any delete from the marker table, while writes to the overlay tables go
    // through as usual.
    exec("CREATE TRIGGER keep_markers BEFORE DELETE ON chat_pending_terminal_overlay_cleanups "
         "BEGIN SELECT RAISE(ABORT, 'markers are kept'); END");
    auto failed = reconcile_session();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "SQL_ERROR");
    EXPECT_NE(failed.error().to_string().find("markers are kept"), std::string::npos) << failed.error().to_string();
    EXPECT_TRUE(load("thread-1").blocks.empty());
    EXPECT_TRUE(marked());
}

// Two calls start under the same marker, and the faster one clears it. The slower one then holds a
// scan result whose authority is gone, so its commit must be refused, or it would write over rows
// stored since.
TEST_F(SettledRunOverlayTest, TwoReconciliationsOfOneRunAtOnceLoseNoRowAndTheLaterOneReportsConflicts) {
    // The run's rows on the timeline of a thread the session follows: the row
    // of the follower stays with the settlement, the saved one goes.
    const std::string followed_id = run_id;
    watched->registered.insert({session, followed_id, followed_id, run_id});
    const auto saved = block_of(event("saved", run_id), followed_id);
    const auto followed = block_of(event("followed", run_id), followed_id);
    store(followed_id, {saved, followed});
    mark();
    history->answer(followed_id, showing({key(saved), key(followed)}));
    // The first reconciliation stops inside its scan while the second runs to its end.
    history->gate = std::make_shared<platform::async::AsyncMutex>();
    // Just the first scan waits on the gate, so the second reconciliation can pass through the
    // same history source unhindered.
    history->gated_call = 1;
    auto closed = history->gate->try_lock();
    ASSERT_TRUE(closed);
    auto slow = start(*rt, settled::reconcile_settled_run_overlays_from_server(app, nullptr, settings, std::nullopt,
                                                                               session, run_id));
    // The slow call must have reached its scan before the fast one starts. Otherwise the fast call
    // could become the gated one and the test would hang on it.
    ASSERT_TRUE(eventually([&] { return history->questions().size() == 1u; }));
    auto fast = reconcile_session();
    ASSERT_TRUE(fast) << fast.error().to_string();
    EXPECT_TRUE(fast->failures.empty());
    EXPECT_FALSE(marked());
    // A row written after the winner, which a stale commit would drop.
    store(followed_id, {followed, block_of(event("next", "run-next"), followed_id)});

    // Opening the gate lets the slow scan finish and go on to its commit, now that the marker has
    // gone and the target holds "next".
    closed->reset();
    ASSERT_TRUE(slow.wait());
    auto late = slow.take();
    ASSERT_TRUE(late) << late.error().to_string();
    // The marker was there when this call began, so the call is not refused. The loss shows up at
    // the commit and is reported as a failure of the target.
    EXPECT_EQ(late->failures, std::vector<std::string>{"settled-run overlay commit failed: Conflict: Settled-run "
                                                       "overlay reconciliation lost finalizing authority"});
    EXPECT_EQ(ids(load(followed_id).blocks), (std::vector<std::string>{"followed", "next"}));
    // A call after the marker went is refused outright.
    auto refused = reconcile_session();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
}

} // namespace
} // namespace tovalo::testing::settled_run
