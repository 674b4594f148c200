// Cancelling a chat run: every request for one target joins one settlement
// that calls the agent dispatch until it answers; requesters wait at most five
// seconds; a success is remembered for a minute, a failure not at all.
#include "chat/runs/cancellation/abort.hpp"

#include "agents/dispatch/cancel/cancel_run.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>

namespace tovalo::chat::runs::cancellation {
namespace {

using namespace std::chrono_literals;
using agents::dispatch::cancel::CancelRunOutcome;
using platform::async::ManualClock;
using platform::async::Runtime;
using tovalo::testing::eventually;

// The agent dispatch's cancel, one scripted step per call (a plain success
// when the script has run out).
class ScriptedDispatcher final : public agents::dispatch::cancel::RunCanceller {
public:
    // The delay runs on the manual clock and comes before the crash or the outcome. An outcome of
    // true means stopped, false means not stopped, and an unexpected value is an error with its
    // text.
    struct Step {
        std::chrono::milliseconds delay{0};
        bool crashes = false;
        CancelRunOutcome outcome = true;
    };

    platform::async::Task<CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle>, std::string,
                                                       std::string) override {
        // The step is copied out inside its own scope so that the lock is released before the
        // co_await. Held across the suspension, it would block script() and could be released on
        // another thread.
        Step step;
        {
            std::lock_guard lock(mutex);
            if (!steps.empty()) {
                step = steps.front();
                steps.pop_front();
            }
        }
        // Counted before the sleep and the throw, so a crashed call counts too: two crashes and
        // one success make 3.
        ++calls;
        // A step without delay does not sleep and adds no sleeper, which matters for the numbers
        // given to wait_sleepers.
        if (step.delay > 0ms) co_await platform::async::sleep(step.delay);
        if (step.crashes) throw std::runtime_error("worker crashed");
        co_return step.outcome;
    }

    std::mutex mutex;
    std::deque<Step> steps;
    // Atomic because the test reads it while runtime threads raise it.
    std::atomic<int> calls{0};
};

class RunCancellation : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is replaced before a test starts an abort, so that its sleeps land on the
        // manual clock and can be counted and woken.
        Runtime::set_global_clock_for_tests(clock);
        app->manage<agents::dispatch::cancel::RunCanceller>(dispatcher);
        platform::log::capture_start();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        // Let retained settlements end before the clock goes back to real time.
        EXPECT_TRUE(retention_passes());
        Runtime::set_global_clock_for_tests(nullptr);
    }

    // Moves the clock past the retention (again, should the settlement not yet
    // have gone to sleep) until no cancellation of the run id is registered.
    bool retention_passes() {
        return eventually(
            [&] {
                // The lookup has three answers: an error when two sessions share the run id, a
                // target when one is left, and an empty value when none is. Only the last ends the
                // wait.
                const auto found = chat_cancellation_target_by_run_id(target.run_id);  // ambiguous: two are left
                if (found && !*found) return true;
                // Advanced on each poll, because a settlement that goes to sleep after one advance
                // counts its minute from the new time and needs another.
                clock->advance(kSettledRetention);
                return false;
            },
            5s);
    }
    // Takes the dispatcher's lock, since a cancel may be reading the queue at the same moment.
    // Steps are appended behind those not yet used.
    void script(std::vector<ScriptedDispatcher::Step> steps) {
        std::lock_guard lock(dispatcher->mutex);
        steps_into(std::move(steps));
    }
    // Expects the caller to hold the dispatcher's mutex; taking it again here would deadlock, as
    // std::mutex is not recursive.
    void steps_into(std::vector<ScriptedDispatcher::Step> steps) {
        for (auto& s : steps) dispatcher->steps.push_back(std::move(s));
    }
    // Starts the abort and returns at once, so a test can have several requesters under way and
    // move the clock between them.
    tovalo::testing::Started<AbortResult> abort() {
        return tovalo::testing::start(Runtime::global(), abort_chat_run_target_status(app, target));
    }
    // Call this before moving the clock. A sleep that begins after the move is measured from the
    // new time and would not end when the test expects it to.
    void wait_sleepers(std::size_t n) {
        ASSERT_TRUE(eventually([&] { return Runtime::global().manual_sleepers() >= n; }));
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    tovalo::testing::TempDir dir;
    // Built from dir, which therefore has to be declared first: members are initialised in the
    // order of their declaration.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
    std::shared_ptr<ScriptedDispatcher> dispatcher = std::make_shared<ScriptedDispatcher>();
    // Fresh ids for each test, because the cancellation and run registries are reached through
    // free functions and outlive the fixture.
    ChatRunTarget target{"s-" + utils::ids::new_v4_uuid(), "run-" + utils::ids::new_v4_uuid()};
};

TEST_F(RunCancellation, SimultaneousAbortsShareOneCallAndASuccessIsRememberedForAMinute) {
    script({{100ms, false, true}});
    auto first = abort();
    auto second = abort();
    wait_sleepers(3);  // the dispatcher and both requesters' bounds
    // Wakes only the dispatcher. The requesters' bounds of five seconds are still far off, so both
    // get the real result and not Unknown.
    clock->advance(100ms);
    ASSERT_TRUE(first.wait() && second.wait());
    EXPECT_EQ(first.take(), AbortStatus::Stopped);
    EXPECT_EQ(second.take(), AbortStatus::Stopped);
    EXPECT_EQ(dispatcher->calls, 1);
    // The intent goes just after the result is published; retention does not block new runs.
    EXPECT_TRUE(eventually([&] { return registry::begin_chat_run_guard(target.session_id).has_value(); }));

    // Still within the minute, so the answer comes from the remembered success and the call count
    // stays at 1.
    clock->advance(30s);
    auto remembered = abort();
    ASSERT_TRUE(remembered.wait());
    EXPECT_EQ(remembered.take(), AbortStatus::Stopped);
    EXPECT_EQ(dispatcher->calls, 1);

    ASSERT_TRUE(retention_passes());
    // The scripted answer is now false. NotStopped therefore proves that the dispatcher was asked
    // again and the old success forgotten.
    script({{0ms, false, false}});
    auto fresh = abort();
    ASSERT_TRUE(fresh.wait());
    EXPECT_EQ(fresh.take(), AbortStatus::NotStopped);
    EXPECT_EQ(dispatcher->calls, 2);
}

TEST_F(RunCancellation, AFailureReachesTheRequesterAndTheNextRequestCallsAgain) {
    // Only the first call is scripted. The second finds the script empty and succeeds by default,
    // without the clock having moved in between.
    script({{0ms, false, std::unexpected(std::string("Interrupt of the Codex turn timed out"))}});
    // This variant hands the requester the error text or the flag, where abort() gives a status.
    auto failed = tovalo::testing::start(Runtime::global(), abort_chat_run_target(app, target));
    ASSERT_TRUE(failed.wait());
    EXPECT_EQ(failed.take(), std::unexpected(std::string("Interrupt of the Codex turn timed out")));
    auto again = abort();
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(again.take(), AbortStatus::Stopped);
    EXPECT_EQ(dispatcher->calls, 2);
}

TEST_F(RunCancellation, ASlowDispatcherLeavesTheFirstRequesterUnsettledAndALaterOneGetsTheFlag) {
    // The dispatcher answers at second 8. The first requester gives up at 5, the next starts at 5
    // and a third at 6. Both later ones are still within their own five seconds when the answer
    // comes.
    script({{8s, false, true}});
    auto first = abort();
    wait_sleepers(2);  // the dispatcher and the first requester's bound
    // The cancellation also bars a run under the session id with this suffix, not just under the
    // plain id.
    EXPECT_EQ(registry::begin_chat_run_guard(target.session_id + "::skills-agent").error(),
              registry::kRunCancellationInProgress);
    clock->advance(5s);
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.take(), AbortStatus::Unknown);
    auto unsettled = tovalo::testing::start(Runtime::global(), abort_chat_run_target(app, target));
    wait_sleepers(2);
    clock->advance(1s);  // second 6
    auto later = abort();
    wait_sleepers(3);
    clock->advance(2s);
    ASSERT_TRUE(later.wait() && unsettled.wait());
    EXPECT_EQ(later.take(), AbortStatus::Stopped);
    EXPECT_EQ(unsettled.take(), true);
    // Giving up did not cancel the settlement or start another one: three requests led to a single
    // call.
    EXPECT_EQ(dispatcher->calls, 1);
    // The intent goes just after the result is published.
    EXPECT_TRUE(eventually([&] { return registry::begin_chat_run_guard(target.session_id).has_value(); }));
    EXPECT_TRUE(eventually([&] {
        return platform::log::capture_peek().find("Could not wake chat outbox scope for session '" +
                                                  target.session_id + "'") != std::string::npos;
    }));
}

TEST_F(RunCancellation, AWorkerThatEndsAbnormallyIsRetriedWithoutSpinningAndKeepsTheIntent) {
    script({{0ms, true, true}, {0ms, true, true}, {0ms, false, true}});
    auto aborted = abort();
    wait_sleepers(2);  // the retry pause and the requester's bound
    // The clock stands still: the retry waits for the pause of 250 ms to pass.
    EXPECT_EQ(Runtime::global().manual_sleepers_due_within(249ms), 0u);
    // The limit is inclusive, so the pause is found at 250 ms but not at 249. The requester's
    // bound lies beyond both and is not counted.
    EXPECT_EQ(Runtime::global().manual_sleepers_due_within(250ms), 1u);
    EXPECT_EQ(dispatcher->calls, 1) << "no retry before the pause has passed";
    // A crash does not release the session: new runs are still refused during the pause.
    EXPECT_FALSE(registry::begin_chat_run_guard(target.session_id));
    clock->advance(250ms);
    // The second call has to be seen before sleepers are counted and the clock moves again, so
    // that the second pause is the one that is woken. In all 500 ms pass, well within the
    // requester's bound.
    ASSERT_TRUE(eventually([&] { return dispatcher->calls == 2; }));
    wait_sleepers(2);
    clock->advance(250ms);
    ASSERT_TRUE(aborted.wait());
    EXPECT_EQ(aborted.take(), AbortStatus::Stopped);
    EXPECT_EQ(dispatcher->calls, 3);
    const auto log = platform::log::capture_take();
    EXPECT_NE(log.find("Cancellation settlement worker for run '" + target.run_id +
                       "' failed; retaining authority and retrying: the task failed: worker crashed"),
              std::string::npos)
        << log;
}

TEST_F(RunCancellation, ARunIdUnderTwoSessionsIsAmbiguous) {
    // An unknown run id is no error; it gives a value that holds no target.
    EXPECT_FALSE(chat_cancellation_target_by_run_id(target.run_id).value());
    // Two steps are needed, because the same run id under two sessions makes two settlements with
    // a dispatcher call each.
    script({{1s, false, true}, {1s, false, true}});
    auto one = abort();
    ChatRunTarget other{target.session_id + "-other", target.run_id};
    auto receiver = chat_run_cancellation_receiver(app, other);
    // Two dispatcher calls and the bound of the first requester. The receiver is not being waited
    // on yet and adds no sleeper.
    wait_sleepers(3);
    const auto found = chat_cancellation_target_by_run_id(target.run_id);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().to_string(),
              "Internal error: Run cancellation identity '" + target.run_id + "' is ambiguous");
    clock->advance(1s);
    ASSERT_TRUE(one.wait());
    // The result was published before this wait may have begun; the receiver still delivers it.
    auto settled = tovalo::testing::run(Runtime::global(), wait_for_chat_run_cancellation(std::move(receiver), other));
    EXPECT_EQ(settled, true);
    ASSERT_TRUE(retention_passes());
}

} // namespace
} // namespace tovalo::chat::runs::cancellation
