// The registry steps of stopping a run: the aborted mark only for the
// session's own active run, and the settling of that run after its turn stopped.
#include "chat/entrypoints/abort/abort.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::entrypoints::abort {
namespace {

using namespace std::chrono_literals;
namespace registry = runs::registry;
using Outcome = std::expected<bool, std::string>;

// Starts each test with run1 active in a fresh session and with time that moves only when a test
// advances it. The run registry and the clock are both global, so whatever SetUp installs has to
// be undone in TearDown.
class AbortSteps : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock goes in before the run is restored, so that the run's update time is taken
        // from it.
        platform::async::Runtime::set_global_clock_for_tests(clock);
        ASSERT_TRUE(registry::restore_chat_run(session, run1));
    }
    // Without this the run would stay registered and later tests would inherit a clock that stands
    // still.
    void TearDown() override {
        registry::finish_chat_run(session, run1);
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
    }

    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    const std::string session = "s-" + utils::ids::new_v4_uuid();
    // Aborted marks are process-wide and outlive the run: fresh ids keep an
    // earlier test's mark (or a repeat's) from showing here.
    const std::string run1 = "run-" + utils::ids::new_v4_uuid();
    // Never registered, so it stands for a run that is not the session's active one.
    const std::string run2 = "run-" + utils::ids::new_v4_uuid();
};

TEST_F(AbortSteps, MarksOnlyTheSessionsActiveRun) {
    struct Case {
        std::string session;
        std::string run;
        bool marked;
    };
    // The order matters: the row that marks run1 must come last, because the first row expects
    // run1 to be unmarked and a mark is not taken back.
    const std::vector<Case> cases = {
        {session + "::skills-agent", run1, false},  // keyed by the exact id, not the base
        {session, run2, false},
        {session, run1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mark_run_aborted_if_active(c.session, c.run), c.marked) << c.session << " " << c.run;
        EXPECT_EQ(registry::is_aborted_run(c.run), c.marked) << c.run;
    }
    registry::finish_chat_run(session, run1);
    // The mark set above still stands, but the result is false because the session no longer has
    // this run active.
    EXPECT_FALSE(mark_run_aborted_if_active(session, run1));
}

// The outcome is either whether the turn was stopped or an error text. For the session's own run
// an error is returned and the update time stays; both true and false settle as true and refresh
// it. For another run the result is true and nothing is touched.
TEST_F(AbortSteps, FinishingAnAbortedTurnSettlesOnlyTheSessionsOwnRun) {
    struct Case {
        const char* name;
        std::string run;
        Outcome outcome;
        Outcome expected;
        bool refreshed;
    };
    const std::vector<Case> cases = {
        {"another run: the error is dropped", run2, std::unexpected(std::string("boom")), true, false},
        {"own run: the error comes back", run1, std::unexpected(std::string("boom")),
         std::unexpected(std::string("boom")), false},
        {"own run, not stopped", run1, false, true, true},
        {"own run, stopped", run1, true, true, true},
    };
    for (const auto& c : cases) {
        // Restarting the run for each row resets its update time, so a refresh made by one row
        // cannot pass for one in the next.
        registry::finish_chat_run(session, run1);
        // The clock does not move between this reading and the restore, so begun equals the run's
        // first update time.
        const auto begun = registry::chat_run_clock_ms();
        ASSERT_TRUE(registry::restore_chat_run(session, run1));
        // Ten seconds separate the two expectations: begun + 10000 if the run was refreshed, begun
        // if not.
        clock->advance(10s);
        EXPECT_EQ(finish_aborted_active_turn(session, c.run, c.outcome), c.expected) << c.name;
        const auto snapshot = registry::snapshot_active_chat_run(session);
        // Stops the test before the snapshot is dereferenced, and shows that settling leaves the
        // run active.
        ASSERT_TRUE(snapshot) << c.name;
        EXPECT_EQ(snapshot->updated_at, c.refreshed ? begun + 10000 : begun) << c.name;
    }
    // A session without an active run behaves like the row with another run: the error is dropped
    // and the result is true.
    EXPECT_EQ(finish_aborted_active_turn(session + "-none", run1, std::unexpected(std::string("x"))), true);
}

} // namespace
} // namespace tovalo::chat::entrypoints::abort
