// The drain tasks with scripted neighbours on a real database: lanes and
// follow-ups, the normal and steer passes, the handoffs between them, the
// prevalidated send, the start-up sweep and the steer wake-up, and their logs.
#include "chat/outbox/service/commands/drains.hpp"

#include "chat/outbox/service/scripted_drain.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "support/hang_guard.hpp"

#include <gtest/gtest-spi.h>

namespace tovalo::chat::outbox::service::commands {
namespace {

using namespace std::chrono_literals;
using model::records::WorkspaceChatOutboxOutcome;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxStatus;
using model::records::WorkspaceChatOutboxEntry;
using outbox::testing::DrainTest;
using outbox::testing::StepAct;
using storage::persistence::Entries;
using tovalo::testing::eventually;

// Starts the drain functions on a stored outbox while scripted services decide what every step
// does, then checks the remaining list, the step calls, the spawned tasks and the log. A typical
// test writes a list, scripts the acts, starts a drain and waits until all is quiet. A step gate
// without permits holds a drain in the middle of a step, which lets a second task meet a busy
// lane. An observer adds each spawn to a shared list under a mutex, as drains spawn further drains
// from their own tasks.
class DrainsTest : public DrainTest {
public:
    void SetUp() override {
        DrainTest::SetUp();
        observer.emplace([this](const DrainSpawn& spawn) {
            std::lock_guard lock(spawns_mutex);
            spawns.push_back(spawn);
        });
    }
    // The base class is torn down first, so the observer is still in place while that runs. Its
    // callback uses members of this fixture and has to be removed before they are destroyed.
    void TearDown() override {
        DrainTest::TearDown();
        observer.reset();
    }

    // Returns a copy made under the lock, so a test can walk through it while drains go on adding
    // spawns.
    std::vector<DrainSpawn> spawned() {
        std::lock_guard lock(spawns_mutex);
        return spawns;
    }
    // Keeps the order in which the spawns were recorded, which several tests compare.
    std::vector<DrainSpawn> spawned_for(const std::vector<std::string>& sessions) {
        std::vector<DrainSpawn> mine;
        for (auto& s : spawned()) {
            if (std::find(sessions.begin(), sessions.end(), s.session_id) != sessions.end()) mine.push_back(s);
        }
        return mine;
    }
    WorkspaceChatOutboxEntry steering(std::string queue_id, const std::string& session) {
        auto e = entry(std::move(queue_id), session);
        e.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
        return e;
    }
    // An entry marked as sending although no task of the test is sending it, like a claim left
    // behind by an earlier drain.
    WorkspaceChatOutboxEntry claimed(std::string queue_id, const std::string& session) {
        auto e = entry(std::move(queue_id), session);
        e.status = WorkspaceChatOutboxStatus::Sending;
        return e;
    }
    // The ASSERT returns from this helper only. A test that calls it records the failure and goes
    // on with its next statement.
    void wake(const std::string& session) {
        ASSERT_TRUE(platform::async::block_on(rt, wake_outbox_scope_steer_drains(app, session), tovalo::testing::kHangGuard));
    }
    // Builds the start of a log line with level and module. Texts that end in ": " are searched as
    // a prefix, so the error text behind them stays open.
    std::string warning(std::string_view text) {
        return fmt::format("WARN app::chat::outbox::service::commands: {}", text);
    }

    std::mutex spawns_mutex;
    std::vector<DrainSpawn> spawns;
    // Optional so that observing starts in SetUp and ends in TearDown, and not with the lifetime
    // of the fixture object.
    std::optional<ScopedDrainSpawnObserver> observer;
};

// A spawn that finds the lane busy does not start a second loop. It leaves a request for one more
// pass, which the running loop then makes itself.
TEST_F(DrainsTest, TwoSpawnsMakeOneLoopAndOneFollowUpPass) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    // With no permits the first step is counted and then waits, so the lane stays busy until the
    // test opens the gate.
    services->step_gate = std::make_shared<platform::async::Semaphore>(0);
    spawn_outbox_drain(app, base);
    // The second spawn must come after the first drain has entered its step. Otherwise it could
    // take the lane itself.
    ASSERT_TRUE(eventually([&] { return services->call_count() == 1; }));
    spawn_outbox_drain(app, base);
    // The second task reads the busy lane's list and ends.
    ASSERT_TRUE(eventually([&] { return services->recoveries.load() == 1; }));
    // More permits than the test can use up, so no later step is held.
    services->step_gate->add_permits(100);
    ASSERT_TRUE(quiet());
    // The stored row goes away once the last entry has been sent.
    EXPECT_FALSE(row(base));
    EXPECT_EQ(services->call_count(), 1u);
    // Two iterations of the first pass, one of the follow-up pass.
    EXPECT_EQ(services->lookups.load(), 3);
    // Two spawns for three lookups show that the extra pass ran inside the first task and not in a
    // new one.
    EXPECT_EQ(spawned_for({base}).size(), 2u);
}

// Differs from the successful case in where the pending pass runs. The failure ends the loop, so
// the request is passed to a newly spawned drain, which makes three spawns in all.
TEST_F(DrainsTest, APassThatFailsWithAFollowUpPendingEndsTheLoopAndSpawnsAFreshDrain) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    // Only the first step is scripted to fail. The fresh drain falls back to the default act and
    // sends the entry.
    services->script({StepAct::Fail});
    services->step_gate = std::make_shared<platform::async::Semaphore>(0);
    spawn_outbox_drain(app, base);
    ASSERT_TRUE(eventually([&] { return services->call_count() == 1; }));
    spawn_outbox_drain(app, base);
    ASSERT_TRUE(eventually([&] { return services->recoveries.load() == 1; }));
    services->step_gate->add_permits(100);

    ASSERT_TRUE(eventually([&] { return !row(base); }));
    ASSERT_TRUE(quiet());
    EXPECT_EQ(services->call_count(), 2u);
    EXPECT_EQ(spawned_for({base}),
              (std::vector<DrainSpawn>{{base, DrainSpawnKind::Normal}, {base, DrainSpawnKind::Normal},
                                       {base, DrainSpawnKind::Normal}}));
    const auto log = platform::log::capture_peek();
    EXPECT_NE(log.find(warning(fmt::format("Background chat outbox drain failed for session '{}': ", base))),
              std::string::npos)
        << log;
    // The failed drain inspected the custody: the busy read and this one.
    EXPECT_EQ(services->recoveries.load(), 2);
}

TEST_F(DrainsTest, AFailedCustodyInspectionIsLogged) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    services->script({StepAct::Fail});
    // Makes the look at the list after the failed pass fail too, which must give a warning of its
    // own.
    services->fail_recovery = true;
    spawn_outbox_drain(app, base);
    EXPECT_TRUE(logged(warning(
        fmt::format("Could not inspect chat outbox custody after drain failure for session '{}': ", base))));
    ASSERT_TRUE(quiet());
}

// An entry marked as sending may belong to somebody, so the normal pass stops at it. It goes on
// only when the steer lane is idle, no run is active, no cancellation is pending and the agent
// gives the entry back.
TEST_F(DrainsTest, ASendingEntryBlocksTheNormalPassUnlessNothingCanOwnIt) {
    struct Case {
        const char* name;
        bool steer_lane_runs;
        std::vector<contracts::ChatActiveRun> runs;
        bool cancellation_pending;
        bool protocol_requeues;
        WorkspaceChatOutboxOutcome outcome;
        // How often the agent is asked. A busy steer lane, a run or a pending cancellation settles
        // the matter earlier, so the count stays 0 for those.
        int protocol_reconciliations;
        std::size_t steps;
    };
    const std::vector<Case> cases = {
        {"steer lane runs", true, {}, false, true, WorkspaceChatOutboxOutcome::Blocked, 0, 0},
        {"a run owns the scope", false, {{child, "run-1", 1, 1}}, false, true, WorkspaceChatOutboxOutcome::Blocked, 0,
         0},
        {"a cancellation is pending", false, {}, true, true, WorkspaceChatOutboxOutcome::Blocked, 0, 0},
        {"the agent still reports it sending", false, {}, false, false, WorkspaceChatOutboxOutcome::Blocked, 1, 0},
        {"the agent requeues it", false, {}, false, true, WorkspaceChatOutboxOutcome::Sent, 1, 2},
    };
    for (const auto& c : cases) {
        // Blocked cases leave their two entries behind, so the list is written anew every time.
        ASSERT_TRUE(write(base, {claimed("q-1", base), entry("q-2", base)})) << c.name;
        runs->set(c.runs);
        services->protocol_requeues = c.protocol_requeues;
        services->protocol_reconciliations = 0;
        // The call count runs on through the whole test, so the steps of one case are the
        // difference. The requeued case takes two, one for each entry.
        const auto steps_before = services->call_count();
        // Holding the guard is all it takes to make the steer lane look busy. It is released at
        // the end of the round, before the next case.
        auto steer = c.steer_lane_runs ? storage::drain_state::try_start_lane(base, storage::drain_state::kSteerLane)
                                       : std::nullopt;
        std::optional<runs::registry::OutboxRunCancellationIntentGuard> intent;
        // Registered for the child although the base is drained, because a cancellation counts for
        // the whole scope.
        if (c.cancellation_pending) intent.emplace(runs::registry::register_outbox_run_cancellation_intent(child));

        const auto result = await(drain_outbox(app, base));
        ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
        EXPECT_EQ(result->outcome, c.outcome) << c.name;
        EXPECT_EQ(services->protocol_reconciliations.load(), c.protocol_reconciliations) << c.name;
        EXPECT_EQ(services->call_count() - steps_before, c.steps) << c.name;
        if (c.outcome == WorkspaceChatOutboxOutcome::Blocked) {
            EXPECT_EQ(result->entries.size(), 2u) << c.name;
            // A blocked pass must leave the claim alone, so the head is still marked as sending.
            EXPECT_EQ(result->entries[0].status, WorkspaceChatOutboxStatus::Sending) << c.name;
        }
    }
    runs->set({});
}

// A pass may send several entries but reports one accepted operation, the first. Later ones do not
// overwrite it.
TEST_F(DrainsTest, PassOutcomesCarryTheFirstAcceptedOperation) {
    // Delivered, then removed by the ledger reconciliation: "sent".
    ASSERT_TRUE(write(base, {entry("q-1", base), entry("q-2", base)}));
    services->script({StepAct::KeepSending, StepAct::KeepSending});
    auto sent = await(drain_outbox(app, base));
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(sent->outcome, WorkspaceChatOutboxOutcome::Sent);
    EXPECT_TRUE(sent->entries.empty());
    ASSERT_TRUE(sent->accepted_operation);
    // Both entries were accepted in this pass, and the result names the run of q-1, not of q-2.
    EXPECT_EQ(sent->accepted_operation->run_id, "run-q-1");

    // Nothing to do: "idle" without an accepted operation.
    auto idle = await(drain_outbox(app, base));
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->outcome, WorkspaceChatOutboxOutcome::Idle);
    EXPECT_FALSE(idle->accepted_operation);

    // A step that finishes the pass keeps its result, with the pass's first
    // accepted operation in place of its own when there is one.
    ASSERT_TRUE(write(base, {entry("q-3", base), entry("q-4", base)}));
    // The first step delivers q-3 and the second ends the pass with an operation of its own. The
    // outcome, Failed, comes from the second step and the operation from the first.
    services->script({StepAct::Deliver, StepAct::Finish});
    auto finished = await(drain_outbox(app, base));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->outcome, WorkspaceChatOutboxOutcome::Failed);
    ASSERT_TRUE(finished->accepted_operation);
    EXPECT_EQ(finished->accepted_operation->run_id, "run-q-3");

    ASSERT_TRUE(write(base, {entry("q-5", base)}));
    // Nothing was accepted before this step, so the operation it brings along is kept.
    services->script({StepAct::Finish});
    auto own = await(drain_outbox(app, base));
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->accepted_operation);
    EXPECT_EQ(own->accepted_operation->operation_id, "op-finish");
}

// Covers the scripted services themselves: a step that changes nothing and asks to continue would
// loop forever, so they fail the test after a set number of calls.
TEST_F(DrainsTest, AStepThatNeverProgressesFailsTheTestInsteadOfHangingIt) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    services->default_act = StepAct::ContinueIdle;
    // The form for all threads is needed because the failure may be raised on a runtime thread and
    // not on the one running the test.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            const auto result = await(drain_outbox(app, base));
            EXPECT_FALSE(result);
        },
        "the drain called its step more than");
}

// The steer lane passes on what it does not send itself. A waiting queue entry at the head, or an
// empty list without a run, leads to a normal drain, while a failed steering send does not.
TEST_F(DrainsTest, TheSteerLaneHandsOffToTheNormalDrain) {
    struct Case {
        const char* name;
        Entries entries;
        std::vector<contracts::ChatActiveRun> runs;
        std::vector<StepAct> acts;
        bool handed_off;
    };
    const std::vector<Case> cases = {
        {"a queue head while a run is active", {entry("q-1", base)}, {{base, "run-1", 1, 1}}, {}, true},
        {"no run and an empty list", {}, {}, {}, true},
        {"a steering head while a run is active", {steering("q-1", base)}, {{base, "run-1", 1, 1}},
         {StepAct::Fail}, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write(base, c.entries)) << c.name;
        runs->set(c.runs);
        services->script(c.acts);
        {
            // Spawns of the earlier cases are removed so that the count below belongs to this
            // case. The lock is needed because the observer writes to the same list.
            std::lock_guard lock(spawns_mutex);
            spawns.clear();
        }
        const auto steps = services->call_count();
        spawn_outbox_steer_drain(app, base);
        ASSERT_TRUE(quiet()) << c.name;
        const auto after = spawned_for({base});
        ASSERT_GE(after.size(), 1u) << c.name;
        // A handoff means exactly two spawns, the steer drain and then a normal one. A normal
        // drain that spawned yet another would not pass.
        EXPECT_EQ(after.size() == 2 && after[1].kind == DrainSpawnKind::Normal, c.handed_off) << c.name;
        if (c.acts.empty()) {
            // The handed-off normal drain sent the queue head; the steer pass did not.
            EXPECT_EQ(services->call_count() - steps, c.entries.size()) << c.name;
            EXPECT_FALSE(row(base)) << c.name;
        }
    }
    // This warning comes from the third case, whose only step is scripted to fail.
    EXPECT_TRUE(logged(
        warning(fmt::format("Background strict chat outbox steer drain failed for session '{}': ", base))));
    runs->set({});
}

// With a run active, the pass sends q-1 and q-2 and stops at q-3, which is not a steering entry.
// The result is therefore Blocked with q-3 left, yet it still carries the first accepted
// operation.
TEST_F(DrainsTest, TheSteerPassSendsOnlySteeringEntries) {
    ASSERT_TRUE(write(base, {steering("q-1", base), steering("q-2", base), entry("q-3", base)}));
    runs->set({{base, "run-1", 1, 1}});
    const auto result = await(drain_outbox_steer_lane(app, base));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->outcome, WorkspaceChatOutboxOutcome::Blocked);
    ASSERT_EQ(result->entries.size(), 1u);
    EXPECT_EQ(result->entries[0].queue_id, "q-3");
    ASSERT_TRUE(result->accepted_operation);
    EXPECT_EQ(result->accepted_operation->run_id, "run-q-1");
    // The queue head is handed to the normal drain.
    ASSERT_TRUE(eventually([&] { return !row(base); }));
    ASSERT_TRUE(quiet());
    runs->set({});
}

// Without a readable list the handoff cannot tell whether a normal drain is needed. It logs a
// warning and spawns none.
TEST_F(DrainsTest, AnUnreadableListDuringTheSteerHandoffIsLoggedAndNotHandedOff) {
    runs->set({{base, "run-1", 1, 1}});
    services->script({});
    // Nothing cached and no table: the pass and the handoff cannot read the list.
    exec("DROP TABLE workspace_chat_outbox");
    const auto result = await(drain_outbox_steer_lane(app, base));
    EXPECT_FALSE(result);
    EXPECT_TRUE(logged(warning(fmt::format("Could not inspect strict steer handoff for session '{}': ", base))));
    EXPECT_TRUE(spawned_for({base}).empty());
    runs->set({});
}

// A prevalidated send that fails must not strand its entry. The normal drain starts all the same
// and sends q-1 in a second step, this time without the prevalidated mark.
TEST_F(DrainsTest, AFailedPrevalidatedSendStillStartsTheNormalDrain) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    services->script({StepAct::Fail});
    // The lock is taken on the child while the entry belongs to the base, as both share one scope.
    // The task receives the guard and owns it from then on.
    auto guard = await(runs::registry::lock_outbox_start_cancel_scope(child));
    spawn_prevalidated_outbox_send(app, base, entry("q-1", base), std::move(guard),
                                   tovalo::testing::selection_permit(runtime::ChatAgent::Codex, {"gpt-5", "high"}));
    EXPECT_TRUE(logged(
        warning(fmt::format("Background prevalidated chat outbox send failed for session '{}': ", base))));
    ASSERT_TRUE(eventually([&] { return !row(base); }));
    ASSERT_TRUE(quiet());
    EXPECT_EQ(spawned_for({base}), (std::vector<DrainSpawn>{{base, DrainSpawnKind::Prevalidated},
                                                            {base, DrainSpawnKind::Normal}}));
    const auto calls = services->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].prevalidated);
    EXPECT_FALSE(calls[1].prevalidated);
}

// The guard travels with the send, so nobody else in the scope can get the lock while the step is
// still running.
TEST_F(DrainsTest, AGuardMovedIntoThePrevalidatedSendKeepsTheScopeLockedUntilTheSendEnds) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    services->step_gate = std::make_shared<platform::async::Semaphore>(0);
    auto guard = await(runs::registry::lock_outbox_start_cancel_scope(base));
    spawn_prevalidated_outbox_send(app, base, entry("q-1", base), std::move(guard),
                                   tovalo::testing::selection_permit(runtime::ChatAgent::Codex, {"gpt-5", "high"}));
    ASSERT_TRUE(eventually([&] { return services->call_count() == 1; }));

    // A child session of the same scope waits for the lock.
    auto waiting = await(platform::async::timeout(100ms, runs::registry::lock_outbox_start_cancel_scope(child)));
    EXPECT_FALSE(waiting);
    services->step_gate->add_permits(100);
    {
        // Once the gate is open the send can end and let go of the lock, so the same request now
        // succeeds. The new guard is dropped with this block, before the test waits for the
        // remaining drains.
        auto taken = await(platform::async::timeout(5s, runs::registry::lock_outbox_start_cancel_scope(child)));
        EXPECT_TRUE(taken);
    }
    ASSERT_TRUE(quiet());
}

// Every stored outbox gets a normal and then a steer drain, session by session in the order of
// their ids.
TEST_F(DrainsTest, TheStartUpSweepSpawnsBothDrainsOfEveryStoredOutboxInSessionIdOrder) {
    // The child is written before the base, so the expected order cannot come from the order of
    // writing.
    ASSERT_TRUE(write(child, {entry("q-c", child)}));
    ASSERT_TRUE(write(base, {entry("q-b", base)}));
    {
        // Busy lanes: the spawned drains end at once and spawn nothing themselves.
        std::vector<std::optional<storage::drain_state::WorkspaceChatOutboxDrainGuard>> lanes;
        for (const auto& session : {base, child}) {
            for (auto lane : {storage::drain_state::kNormalLane, storage::drain_state::kSteerLane}) {
                // The guards are collected in the vector to keep all four lanes busy until the
                // block ends.
                lanes.push_back(storage::drain_state::try_start_lane(session, lane));
            }
        }
        spawn_workspace_chat_outbox_startup_sweep(app);
        // Two sessions with two lanes each make four drains, and every one of them reads its list
        // once after finding the lane busy.
        ASSERT_TRUE(eventually([&] { return services->recoveries.load() == 4; }));
    }
    // The base id sorts before its child's.
    EXPECT_EQ(spawned_for({base, child}), (std::vector<DrainSpawn>{{base, DrainSpawnKind::Normal},
                                                                   {base, DrainSpawnKind::Steer},
                                                                   {child, DrainSpawnKind::Normal},
                                                                   {child, DrainSpawnKind::Steer}}));
    EXPECT_TRUE(row(base));
    EXPECT_EQ(services->call_count(), 0u);
}

TEST_F(DrainsTest, AStartUpSweepWithoutStoredOutboxesSpawnsNothingAndAnUnreadableOneIsLogged) {
    exec("DELETE FROM workspace_chat_outbox");
    // The sweep holds the application handle until it has ended.
    const auto app_holders = app.use_count();
    spawn_workspace_chat_outbox_startup_sweep(app);
    ASSERT_TRUE(eventually([&] { return app.use_count() == app_holders; }));
    EXPECT_TRUE(spawned().empty());

    // Without the table the list of stored outboxes cannot be loaded. The sweep must log that and
    // end without spawning anything.
    exec("DROP TABLE workspace_chat_outbox");
    spawn_workspace_chat_outbox_startup_sweep(app);
    EXPECT_TRUE(logged(warning("Could not load persisted chat outboxes for startup sweep: ")));
    EXPECT_TRUE(spawned().empty());
}

// Waking one session wakes the steer lane of its whole scope, base first, then child, then
// sibling. Only the sibling has a stored entry here, so an empty outbox is no reason to skip a
// session.
TEST_F(DrainsTest, ASteerWakeUpOfAChildCoversTheBaseTheChildAndItsSiblingsInOrder) {
    const auto sibling = base + "::skills-agent::fork-2";
    insert_session_row(sibling);
    ASSERT_TRUE(write(sibling, {steering("q-s", sibling)}));
    runs->set({{sibling, "run-1", 1, 1}});
    services->script({StepAct::KeepSending});
    wake(child);
    EXPECT_TRUE(eventually([&] { return services->call_count() == 1; }));
    // The step is counted before the drain has finished with it, so the test also waits until the
    // sibling's lanes are free.
    EXPECT_TRUE(eventually([&] { return !storage::drain_state::is_session_draining(sibling); }));
    ASSERT_TRUE(quiet());
    std::vector<DrainSpawn> steer_spawns;
    for (auto& spawn : spawned_for({base, child, sibling})) {
        // The woken drains can hand off to normal ones at any moment, which would mix with the
        // steer spawns. Only the steer kind has a fixed order to compare.
        if (spawn.kind == DrainSpawnKind::Steer) steer_spawns.push_back(spawn);
    }
    EXPECT_EQ(steer_spawns, (std::vector<DrainSpawn>{{base, DrainSpawnKind::Steer},
                                                     {child, DrainSpawnKind::Steer},
                                                     {sibling, DrainSpawnKind::Steer}}));
    runs->set({});

    // With the table gone the members of the scope cannot be found. The wake-up itself still
    // completes, and the warning names the session that was asked for.
    exec("DROP TABLE workspace_chat_outbox");
    wake(child);
    EXPECT_TRUE(logged(warning(
        fmt::format("Could not resolve chat outbox scope to wake strict steer drains for session '{}': ", child))));
}

} // namespace
} // namespace tovalo::chat::outbox::service::commands
