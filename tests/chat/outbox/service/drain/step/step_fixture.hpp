// A drain step on real storage with the program's drain services and every
// agent-side neighbour of the send scripted. Both drain lanes of the test's
// sessions are held, so the scope drains a step starts are only recorded and
// run once the test lets the lanes go.
#pragma once

#include "chat/entrypoints/send/send_fixture.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/service/drain/program_services.hpp"
#include "chat/outbox/service/drain/step.hpp"
#include "chat/outbox/service/ledger/ledger_outbox_fixture.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "db_utils/session_repository.hpp"
#include "support/async_runtime.hpp"

#include <atomic>
#include <chrono>

namespace tovalo::chat::outbox::service::drain::testing {

using entrypoints::send::testing::ScriptedSendPaths;
using model::records::WorkspaceChatOutboxEntry;
using model::records::WorkspaceChatOutboxOutcome;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxStatus;

// Gives each test a drain step that works on the real database while one scripted object answers
// for the agent. SetUp registers the scripted services, swaps the two installed turn registries
// and takes both lanes of the base and child sessions. A test then writes entries, sets the
// scripted answer, calls step() and reads the outcome and the stored list. TearDown undoes this in
// a fixed order: runs end, lanes are freed, woken drains finish, and only then do the old
// registries return and the base fixture close.
class DrainStepTest : public outbox::testing::OutboxLedgerTest {
public:
    void SetUp() override {
        OutboxLedgerTest::SetUp();
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        app->manage<OutboxDrainServices>(std::make_shared<ProgramOutboxDrainServices>());
        app->manage<agents::dispatch::selection::ChatSelectionAuthority>(paths);
        app->manage<agents::codex::turns::send::outbox_send::CodexOutboxTurnStarter>(paths);
        app->manage<agents::claude::run::ClaudeRunSteering>(paths);
        app->manage<agents::claude::run::ClaudeRunStarter>(paths);
        app->manage<agents::dispatch::send::OutboxOperationReconciler>(paths);
        app->manage<runs::cancellation::ChatRunCanceller>(canceller);
        // These installs replace what was there before and hand it back, so the old value is kept
        // for TearDown to restore.
        previous_agent_turns = agents::dispatch::send::install_active_agent_turns(agent_turns);
        previous_codex_turns =
            agents::codex::turns::lifecycle::active_turns::install_active_codex_turn_registry(codex_turns);
        hold_lanes(base);
        hold_lanes(child);
    }
    // Drains the test's steps start for `session` wait until TearDown.
    void hold_lanes(const std::string& session) {
        held_sessions.push_back(session);
        for (auto lane : {storage::drain_state::kNormalLane, storage::drain_state::kSteerLane}) {
            lanes.push_back(storage::drain_state::try_start_lane(session, lane));
        }
    }
    void TearDown() override {
        for (const auto& session : held_sessions) {
            if (auto run = runs::registry::active_chat_run_id(session)) runs::registry::finish_chat_run(session, *run);
        }
        // Drains woken meanwhile run once their lanes are free; none may
        // outlive the database.
        lanes.clear();
        // A woken drain may start between two polls, so one quiet poll proves little. Any draining
        // session sets the count back, and the wait ends after 51 polls without one, within ten
        // seconds at most.
        int quiet_polls = 0;
        EXPECT_TRUE(tovalo::testing::eventually(
            [&] {
                for (const auto& session : held_sessions) {
                    if (storage::drain_state::is_session_draining(session)) quiet_polls = 0;
                }
                return ++quiet_polls > 50;
            },
            std::chrono::seconds(10)));
        agents::dispatch::send::install_active_agent_turns(previous_agent_turns);
        agents::codex::turns::lifecycle::active_turns::install_active_codex_turn_registry(previous_codex_turns);
        OutboxLedgerTest::TearDown();
    }

    // `expected` is the snapshot the step believes it chose. It need not match the stored entry,
    // which is how tests present a stale choice.
    Result<DrainStepOutcome> step(const WorkspaceChatOutboxEntry& expected, bool steer_lane = false,
                                  const std::string& session = {}) {
        return await(attempt_next_entry(app, session.empty() ? base : session, expected, 1700000001000, std::nullopt,
                                        steer_lane));
    }
    Entries stored(const std::string& session) {
        return MUST(await(storage::persistence::ensure_session_loaded(app, session)));
    }
    // Gives the first match, which matters when two entries share a queue id.
    std::optional<WorkspaceChatOutboxEntry> stored_entry(const std::string& session, const std::string& queue_id) {
        for (auto& e : stored(session)) {
            if (e.queue_id == queue_id) return e;
        }
        return std::nullopt;
    }
    // Run, thread, turn and times stay unset; tests that need them fill them in.
    static contracts::ChatSendResult result_with(contracts::ChatSendStatus status, std::string operation_id) {
        contracts::ChatSendResult r;
        r.status = status;
        r.operation_id = std::move(operation_id);
        return r;
    }

    // One object stands behind selection, starting, steering and history, so its single call log
    // shows everything the step asked of the agent, in order.
    std::shared_ptr<ScriptedSendPaths> paths = std::make_shared<ScriptedSendPaths>();
    std::shared_ptr<outbox::testing::ScriptedCanceller> canceller = std::make_shared<outbox::testing::ScriptedCanceller>();
    std::shared_ptr<outbox::testing::ScriptedAgentTurns> agent_turns =
        std::make_shared<outbox::testing::ScriptedAgentTurns>();
    std::shared_ptr<tovalo::testing::ScriptedCodexTurns> codex_turns =
        std::make_shared<tovalo::testing::ScriptedCodexTurns>();
    std::shared_ptr<agents::dispatch::send::ActiveAgentTurns> previous_agent_turns;
    std::shared_ptr<agents::codex::turns::lifecycle::active_turns::ActiveCodexTurnRegistry> previous_codex_turns;
    std::vector<std::optional<storage::drain_state::WorkspaceChatOutboxDrainGuard>> lanes;
    std::vector<std::string> held_sessions;
};

// The pointer leads into `outcome` and is null when the step ended the other way, so tests assert
// it before using it.
inline const StepFinished* finished(const DrainStepOutcome& outcome) { return std::get_if<StepFinished>(&outcome); }
inline const StepContinue* continued(const DrainStepOutcome& outcome) { return std::get_if<StepContinue>(&outcome); }

} // namespace tovalo::chat::outbox::service::drain::testing
