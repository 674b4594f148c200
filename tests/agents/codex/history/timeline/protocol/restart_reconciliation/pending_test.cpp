// The pending stage of the restart overlay repair: settled runs whose
// clean-up marker survived, over a real database with the saved history
// scripted.
#include "agents/codex/history/timeline/protocol/restart_reconciliation/pending/pending.hpp"

#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair_fixture.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::pending {
namespace {

using namespace tovalo::testing::restart_repair;

// Runs the pending stage over stored overlay rows and markers: a test scripts which identity keys
// saved history shows, calls `repair`, which blocks until the stage has ended, then reads back the
// rows, the markers and the questions asked. In these tests a true result goes with no marker
// left, false with one still waiting. Tests that read log text hold a log capture, whose
// destructor restores the default filter. The last test needs no database and checks the
// bookkeeping of keys asked and found.
class CapturedRepairLog {
public:
    CapturedRepairLog() {
        // The waiting message is logged at debug, which `app=info` alone would drop, so this one
        // target is opened further.
        platform::log::set_filter(
            "warn,app=info,app::agents::codex::history::timeline::protocol::restart_reconciliation::pending=debug");
        platform::log::capture_start();
    }
    // A failed ASSERT returns from the test body and still runs this, so neither the wider filter
    // nor unread text reaches the next test.
    ~CapturedRepairLog() {
        (void)platform::log::capture_take();
        platform::log::set_filter(platform::log::kDefaultFilter);
    }
    std::string take() { return platform::log::capture_take(); }
};

class PendingRepair : public RestartRepairTest {
protected:
    Result<bool> repair(const RestartOverlayRepairContext& context, std::optional<std::string> active = std::nullopt) {
        return tovalo::testing::run(*rt, repair_pending_settled_run_overlays(context, std::move(active)));
    }
    // Any listing or load of an overlay fails from now on.
    void break_overlay_reads() { exec("DROP TABLE chat_live_timeline_overlays"); }
};

// The stored row has a run but no marker, so it is no work for this stage. With the table dropped
// a load would turn into an error, so success here shows that the empty marker list alone ended
// the stage.
TEST_F(PendingRepair, WithoutMarkersTheStageIsCompleteAtOnceAndReadsNoSnapshot) {
    store("t1", {notice("a", "old")});
    break_overlay_reads();
    const auto done = repair(owned_context());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(*done);
    EXPECT_TRUE(history->questions().empty());
}

// The dropped table shows that the active run's marker is set aside before any overlay is read.
// The result is false, not an error, because the marker still needs a later repair.
TEST_F(PendingRepair, OnlyTheActiveRunsMarkerWaitsForThatRun) {
    const auto active = begin_run();
    mark_pending(active);
    break_overlay_reads();
    CapturedRepairLog log;
    const auto done = repair(owned_context(), active);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_FALSE(*done);
    EXPECT_NE(log.take().find(fmt::format(
                  "DEBUG app::agents::codex::history::timeline::protocol::restart_reconciliation::pending: Pending "
                  "settled-run overlay cleanup is waiting for current run '{}' to finish",
                  active)),
              std::string::npos);
    EXPECT_EQ(markers(), std::vector<std::string>{active});
}

TEST_F(PendingRepair, AThreadHoldingOneRunOnTwoTargetsIsScannedOnceAndTheMarkerGoes) {
    store("t1", {notice("a", "old"), notice("keep", "other-run", "thread-9")});
    // The thinking block adds no key to the question below, yet it goes with its run once "b" is
    // proven. "keep" belongs to another run and thread and must survive.
    store("t2", {notice("b", "old"), of_run(db_utils::live_timeline_overlay_repository::testing::thinking_block(
                                                "thinking-1"),
                                            "old")});
    mark_pending("old");
    history->history = {{"thread-1", {identity("a"), identity("b")}}};
    const auto done = repair(owned_context());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(*done);
    EXPECT_EQ(block_ids(load("t1").blocks), std::vector<std::string>{"keep"});
    EXPECT_TRUE(load("t2").blocks.empty());
    EXPECT_TRUE(markers().empty());
    const auto asked = history->questions();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].thread_id, "thread-1");
    EXPECT_EQ(asked[0].label, "pending-restart-repair");
    EXPECT_EQ(asked[0].keys, (Keys{identity("a"), identity("b")}));
}

// Rows go target by target, but a marker needs every target of its run. "a" is proven, so t1 is
// emptied; "b" is not, so t2 and the marker of "old" stay; "c" is proven, so "done" loses its
// marker.
TEST_F(PendingRepair, ARunIsClearedOnlyWhenEveryTargetIsSettled) {
    store("t1", {notice("a", "old")});
    store("t2", {notice("b", "old")});
    store("t3", {notice("c", "done")});
    mark_pending("old");
    mark_pending("done");
    history->history = {{"thread-1", {identity("a"), identity("c")}}};
    CapturedRepairLog log;
    const auto done = repair(owned_context());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_FALSE(*done);
    // "b" is not in saved history: its run keeps the marker; the other run is settled.
    EXPECT_EQ(markers(), std::vector<std::string>{"old"});
    EXPECT_TRUE(load("t1").blocks.empty());
    EXPECT_EQ(block_ids(load("t2").blocks), std::vector<std::string>{"b"});
    EXPECT_TRUE(load("t3").blocks.empty());
    EXPECT_NE(log.take().find("Pending settled-run overlay cleanup remains incomplete for run 'old'"),
              std::string::npos);
}

// The limit is three attempts. With 2 conflicts the third write lands; with 3 it loses too and no
// fourth is tried, so both rounds count exactly 3.
TEST_F(PendingRepair, TwoConflictsAreRetriedAndAThirdFailsTheRepair) {
    for (const int conflicts : {2, 3}) {
        SCOPED_TRACE(conflicts);
        store("t1", {notice("a", "old"), notice("b", "old")});
        mark_pending("old");
        history->history = {{"thread-1", {identity("a"), identity("b")}}};
        auto context = owned_context();
        std::atomic<int> attempts{0};
        // The hook runs between the repair's load and its write, so a write made here leaves the
        // repair holding an old revision.
        context.overlays.set_before_replace_for_testing([&](std::string_view, std::string_view) {
            // Another writer moves the target on before each of the first attempts.
            if (++attempts > conflicts) return;
            auto current = load("t1");
            // A second repository does not carry the hook, so this write neither re-enters it nor
            // adds to `attempts`.
            Repository other(pool_);
            // The same blocks go back in: what makes the repair's write conflict is the revision,
            // not changed content.
            ASSERT_TRUE(other.replace(session, "t1", current.revision, current.blocks));
        });
        const auto done = repair(context);
        EXPECT_EQ(attempts.load(), 3);
        if (conflicts == 2) {
            ASSERT_TRUE(done) << done.error().to_string();
            EXPECT_TRUE(*done);
            EXPECT_TRUE(load("t1").blocks.empty());
            EXPECT_TRUE(markers().empty());
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().code(), "CONFLICT");
            // Giving up leaves rows and marker together, so a later repair can start over from the
            // marker.
            EXPECT_EQ(block_ids(load("t1").blocks), (std::vector<std::string>{"a", "b"}));
            EXPECT_EQ(markers(), std::vector<std::string>{"old"});
        }
    }
}

TEST_F(PendingRepair, ASupersededRepairWritesNothing) {
    store("t1", {notice("a", "old")});
    mark_pending("old");
    history->history = {{"thread-1", {identity("a")}}};
    // This step runs after the scripted answer is worked out but before it is returned. The repair
    // therefore receives proof for "a" when it has already lost its key, and must drop that proof.
    history->during = [this] { change_history_source(); };
    const auto before = load("t1");
    const auto done = repair(owned_context());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_FALSE(*done);
    EXPECT_EQ(load("t1"), before);
    EXPECT_EQ(markers(), std::vector<std::string>{"old"});
}

// A marker forces a repair unless it belongs to the active run: with "run-a" marked, no active run
// gives true, active "run-a" gives false and active "run-b" gives true.
TEST_F(PendingRepair, TheMarkerTableDecidesWhetherARepairIsForced) {
    const auto needs_retry = [this](std::optional<std::string> active) {
        return tovalo::testing::run(*rt, pending_cleanup_needs_retry(settings, session, std::move(active)));
    };
    EXPECT_FALSE(needs_retry(std::nullopt));
    mark_pending("run-a");
    EXPECT_TRUE(needs_retry(std::nullopt));
    EXPECT_FALSE(needs_retry("run-a"));
    EXPECT_TRUE(needs_retry("run-b"));

    exec("DROP TABLE chat_pending_terminal_overlay_cleanups");
    CapturedRepairLog log;
    // The same question gave false while the table could be read. A failed read counts as a need
    // to retry, so leftover markers are not passed over.
    EXPECT_TRUE(needs_retry("run-a"));
    const auto text = log.take();
    EXPECT_NE(text.find(fmt::format("WARN app::agents::codex::history::timeline::protocol::restart_reconciliation::"
                                    "pending: Could not read the pending timeline cleanup table: session='{}' error=",
                                    session)),
              std::string::npos)
        << text;
}

// Traces one thread "t" that starts with pending keys p1 and p2. The first request takes both
// along with its own key; later requests ask for what has not been asked yet.
TEST(PendingCanonicalScansTest, RequestsCoverPendingKeysOnceAndProofsNeedEveryKey) {
    scans::PendingCanonicalScans shared({{"t", {"p1", "p2"}}});
    EXPECT_EQ(shared.extend("t", {"w"}), (scans::PendingIdentityKeys{"p1", "p2", "w"}));
    // The second set is what was asked, the third what was found. p2 was asked and not found, so
    // it is no longer pending but has no proof; "unasked" was never requested, so its find is not
    // kept.
    shared.record("t", {"p1", "p2", "w"}, {"p1", "w", "unasked"});
    EXPECT_TRUE(shared.pending().empty());
    EXPECT_TRUE(shared.extend("t", {"p1", "w"}).empty());
    EXPECT_EQ(shared.extend("t", {"p1", "new"}), scans::PendingIdentityKeys{"new"});

    const auto all = shared.proofs_for({{"t", {"p1", "w"}}});
    EXPECT_TRUE(all.all_proven);
    EXPECT_EQ(all.proofs, (scans::PendingProofs{{"t", "p1"}, {"t", "w"}}));
    // One missing key is enough to lose `all_proven`: p2 was not found, "unasked" was not recorded
    // and thread "u" was never scanned. The proof of p1 is still handed back.
    const auto partly = shared.proofs_for({{"t", {"p1", "p2", "unasked"}}, {"u", {"p1"}}});
    EXPECT_FALSE(partly.all_proven);
    EXPECT_EQ(partly.proofs, (scans::PendingProofs{{"t", "p1"}}));
    // Needing no keys counts as proven.
    EXPECT_TRUE(shared.proofs_for({}).all_proven);
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::pending
