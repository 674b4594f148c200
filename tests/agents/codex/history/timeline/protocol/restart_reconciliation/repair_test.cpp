// Scheduling the restart overlay repair from a window build and running it
// as a detached task: one repair per key, completion marks, forced repairs,
// the two permits, and the logs of failed and incomplete repairs. Tests wait
// for a task through the hook that reports its end.
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair.hpp"

#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair_fixture.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation {
namespace {

using namespace tovalo::testing::restart_repair;

// Runs whole repairs as detached tasks. `window` observes the history source and passes the lease
// to `schedule`, which counts each task that starts; the end hook appends each outcome to a list
// that `ended` waits on. Tests stop a repair at the history gate or by holding the permits, change
// something, let it go and check outcome, rows, markers and log. Count and list must match before
// teardown removes the hook. The log capture sets no filter, since the messages looked for here
// are warnings.
class CapturedLog {
public:
    CapturedLog() { platform::log::capture_start(); }
    ~CapturedLog() { (void)platform::log::capture_take(); }
    std::string take() { return platform::log::capture_take(); }
};

class RestartRepairScheduling : public RestartRepairTest {
protected:
    void SetUp() override {
        RestartRepairTest::SetUp();
        // The hook copies the shared list and the session instead of `this`, so a task that ends
        // late does not reach into the test object.
        restart_overlay_repair_task_end_hook_for_tests(
            [ended = ended_, session = session](const RepairingTimelineTarget& key, RestartOverlayRepairTaskOutcome outcome) {
                // Another session's task must not be counted, or `ended` would return the wrong
                // outcome and teardown would wait for a wrong total.
                if (key.base_session_id != session) return;
                std::lock_guard lock(ended->mutex);
                ended->outcomes.push_back(outcome);
            });
    }
    void TearDown() override {
        // Every task of the test has ended before its neighbours go.
        history->hold = false;
        // Held questions must be let go before the wait below, or their tasks could not end.
        // `hold` is cleared first so that a question asked from now on does not stop at the gate.
        history->gate->add_permits(64);
        EXPECT_TRUE(tovalo::testing::eventually([this] { return ended_count() == scheduled_; }));
        restart_overlay_repair_task_end_hook_for_tests(nullptr);
        RestartRepairTest::TearDown();
    }

    // Waits for the scheduling call, not for the repair. True means that a task was started and
    // its end will be reported; a refused call adds nothing to `scheduled_`. The lease is used up,
    // so each call needs an observation of its own.
    bool schedule(RestartOverlayRepairSessionLease lease, std::optional<std::string> active = std::nullopt,
                  const std::string& token = "tok-1") {
        const bool started = tovalo::testing::run(
            *rt, schedule_restart_overlay_repair_for_opened_target(app, std::move(lease), session, "t1", token,
                                                                   auth::owned_runtime::AppOwnedCodexRuntime{},
                                                                   std::nullopt, std::move(active), settings));
        if (started) ++scheduled_;
        return started;
    }
    // Observes like a window build, then schedules.
    bool window(std::optional<std::string> active = std::nullopt, const std::string& token = "tok-1") {
        return schedule(observe("t1", token), std::move(active), token);
    }
    std::size_t ended_count() {
        std::lock_guard lock(ended_->mutex);
        return ended_->outcomes.size();
    }
    // The outcome of the `n`th task to end (from 1), once it has ended.
    RestartOverlayRepairTaskOutcome ended(std::size_t n) {
        // Outcomes are kept in the order in which tasks end, which need not be the order in which
        // they were scheduled.
        EXPECT_TRUE(tovalo::testing::eventually([&] { return ended_count() >= n; }));
        std::lock_guard lock(ended_->mutex);
        // After a timeout this returns an outcome that no test here expects, so the caller's
        // comparison fails instead of reading past the list.
        return ended_->outcomes.size() >= n ? ended_->outcomes[n - 1] : RestartOverlayRepairTaskOutcome::SemaphoreClosed;
    }

    // The mutex guards the list because tasks append to it while the test thread reads it.
    struct Ended {
        std::mutex mutex;
        std::vector<RestartOverlayRepairTaskOutcome> outcomes;
    };
    std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
    std::size_t scheduled_ = 0;
};

TEST_F(RestartRepairScheduling, TwoWindowsStartOneRepairThatRunsWithoutTheWindowWaiting) {
    store("t1", {notice("a", "old")});
    history->history = {{"thread-1", {identity("a")}}};
    history->hold = true;
    // Both windows observe before either schedules, as two builds under way together would. The
    // second is then refused because the first repair holds the key.
    auto first = observe();
    auto second = observe();
    // The window build returns while its repair is held inside its scan.
    EXPECT_TRUE(schedule(std::move(first)));
    // Waiting for the scan to be reached makes the next two checks certain: the repair is running
    // and cannot have ended.
    ASSERT_TRUE(tovalo::testing::eventually([this] { return history->waiting.load() == 1; }));
    EXPECT_FALSE(schedule(std::move(second)));
    EXPECT_EQ(ended_count(), 0u);

    history->hold = false;
    history->gate->add_permits(1);
    EXPECT_EQ(ended(1), RestartOverlayRepairTaskOutcome::Complete);
    EXPECT_TRUE(load("t1").blocks.empty());
    EXPECT_EQ(registry->leases.load(), 1);
    // The permit is already back when the hook reports the end.
    EXPECT_EQ(restart_overlay_repair_permits()->available(), kRestartOverlayRepairPermitCount);
    // Repaired for this token: the next window starts nothing; a new token repairs again.
    EXPECT_FALSE(window());
    // The token is part of the key, so the completion mark of "tok-1" says nothing about "tok-2".
    EXPECT_TRUE(window(std::nullopt, "tok-2"));
    EXPECT_EQ(ended(2), RestartOverlayRepairTaskOutcome::Complete);
}

TEST_F(RestartRepairScheduling, ARepairedTargetIsRepairedAgainOnlyForAnotherRunsMarker) {
    EXPECT_TRUE(window());
    EXPECT_EQ(ended(1), RestartOverlayRepairTaskOutcome::Complete);
    EXPECT_FALSE(window());

    const auto active = begin_run();
    mark_pending(active);
    // The active run's own marker does not override the completion mark, since a repair could not
    // clear it yet.
    EXPECT_FALSE(window(active));

    // No row is stored for "older", so its marker can go without any proof from saved history.
    mark_pending("older");
    CapturedLog log;
    EXPECT_TRUE(window(active));
    // The older run is settled and its marker goes; the active run's waits, so
    // the repair stays incomplete and leaves no mark.
    EXPECT_EQ(ended(2), RestartOverlayRepairTaskOutcome::Incomplete);
    EXPECT_EQ(markers(), std::vector<std::string>{active});
    EXPECT_NE(log.take().find(fmt::format("WARN app::agents::codex::history::timeline::protocol::restart_reconciliation: "
                                          "Restart timeline overlay repair remains incomplete: session='{}' target='t1'",
                                          session)),
              std::string::npos);
    // Markers and token are the same as in the refused call above, yet this one starts: the forced
    // repair also took away the mark left by the first.
    EXPECT_TRUE(window(active));
    EXPECT_EQ(ended(3), RestartOverlayRepairTaskOutcome::Incomplete);
}

// The unreadable marker table acts twice. The scheduling check takes it as a need to retry and so
// overrides the completion mark; the repair then fails on its own read of the markers.
TEST_F(RestartRepairScheduling, AFailedMarkerReadForcesARepairWhoseFailureSkipsTheLegacyStage) {
    EXPECT_TRUE(window());
    EXPECT_EQ(ended(1), RestartOverlayRepairTaskOutcome::Complete);
    store("t1", {notice("a", "old")});
    exec("DROP TABLE chat_pending_terminal_overlay_cleanups");

    CapturedLog log;
    EXPECT_TRUE(window());
    EXPECT_EQ(ended(2), RestartOverlayRepairTaskOutcome::Failed);
    const auto text = log.take();
    EXPECT_NE(text.find(fmt::format("Could not read the pending timeline cleanup table: session='{}' error=", session)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("WARN app::agents::codex::history::timeline::protocol::restart_reconciliation: "
                                    "Could not repair restart timeline overlay: session='{}' target='t1' error=",
                                    session)),
              std::string::npos)
        << text;
    // Saved history shows nothing asked and "a" is still stored, so the repair stopped before the
    // stage that handles rows without a marker.
    EXPECT_TRUE(history->questions().empty());
    EXPECT_EQ(block_ids(load("t1").blocks), std::vector<std::string>{"a"});
    // No mark was written: the next window repairs again.
    EXPECT_TRUE(window());
    EXPECT_EQ(ended(3), RestartOverlayRepairTaskOutcome::Failed);
}

// No rows are stored, yet the repair still fails: the app-server is leased before it is known
// whether there is anything to scan.
TEST_F(RestartRepairScheduling, AnAppServerThatCannotBeLeasedFailsTheRepair) {
    registry->failure = AppError::external_service_error("the app-server did not start");
    CapturedLog log;
    EXPECT_TRUE(window());
    EXPECT_EQ(ended(1), RestartOverlayRepairTaskOutcome::Failed);
    EXPECT_NE(log.take().find(fmt::format("Could not repair restart timeline overlay: session='{}' target='t1' "
                                          "error=External service error: the app-server did not start",
                                          session)),
              std::string::npos);
}

TEST_F(RestartRepairScheduling, AWaitingRepairSupersededMeanwhileEndsSilentlyAndFreesItsPermit) {
    auto permits = restart_overlay_repair_permits();
    // With both permits taken here, the repair cannot get past its wait until the test gives them
    // back.
    auto one = permits->try_acquire();
    auto two = permits->try_acquire();
    ASSERT_TRUE(one && two);
    store("t1", {notice("a", "old")});
    history->history = {{"thread-1", {identity("a")}}};
    CapturedLog log;
    // Scheduling still reports a start, because the permit is awaited inside the task and not by
    // the window.
    EXPECT_TRUE(window());
    change_history_source();
    // The permits go back after the source has changed, so by the time the repair gets one its key
    // is already lost.
    one.reset();
    two.reset();
    EXPECT_EQ(ended(1), RestartOverlayRepairTaskOutcome::Superseded);
    EXPECT_EQ(permits->available(), kRestartOverlayRepairPermitCount);
    // Ownership is checked again after the wait and before the lease, so no app-server is leased
    // for a lost repair.
    EXPECT_EQ(registry->leases.load(), 0);
    EXPECT_EQ(block_ids(load("t1").blocks), std::vector<std::string>{"a"});
    // The first letter is left out so that both messages match, "Restart timeline overlay repair
    // remains" and "Could not repair restart timeline overlay".
    EXPECT_EQ(log.take().find("estart timeline"), std::string::npos);
}

// "a" and "c" belong to the marked run, "b" to a run without a marker. Saved history shows all
// three, so the lost key is the sole reason that nothing is removed.
TEST_F(RestartRepairScheduling, ARepairSupersededBetweenScanAndWriteLeavesEverythingAsItWas) {
    store("t1", {notice("a", "old"), notice("b", "legacy")});
    store("t2", {notice("c", "old")});
    mark_pending("old");
    history->history = {{"thread-1", {identity("a"), identity("b"), identity("c")}}};
    history->hold = true;
    const auto t1 = load("t1");
    const auto t2 = load("t2");
    CapturedLog log;
    EXPECT_TRUE(window());
    ASSERT_TRUE(tovalo::testing::eventually([this] { return history->waiting.load() == 1; }));
    change_history_source();
    history->hold = false;
    history->gate->add_permits(1);
    // Losing the key during a scan ends as Incomplete, while losing it during the wait for a
    // permit ends as Superseded.
    EXPECT_EQ(ended(1), RestartOverlayRepairTaskOutcome::Incomplete);
    EXPECT_EQ(load("t1"), t1);
    EXPECT_EQ(load("t2"), t2);
    EXPECT_EQ(markers(), std::vector<std::string>{"old"});
    // It no longer owned its key: nothing logged, no mark, the next window repairs.
    EXPECT_EQ(log.take().find("Restart timeline overlay repair remains incomplete"), std::string::npos);
    // This repair is scheduled for t1 but also empties t2, because the marker of "old" covers
    // every target holding that run.
    EXPECT_TRUE(window());
    EXPECT_EQ(ended(2), RestartOverlayRepairTaskOutcome::Complete);
    EXPECT_TRUE(load("t1").blocks.empty());
    EXPECT_TRUE(load("t2").blocks.empty());
    EXPECT_TRUE(markers().empty());
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation
