// Scripted neighbours of stop and send now that the outbox tests share: the
// session's active agent turn, the ledger's revocation and the run's stop.
#pragma once

#include "agents/dispatch/send/active_turn.hpp"
#include "chat/runs/cancellation/abort.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::testing {

using runs::cancellation::AbortStatus;

// Answers from a map that the test fills, keyed by session id; a session without an entry has no
// active turn. Take the mutex before changing the map, since the code under test may ask from
// another thread.
class ScriptedAgentTurns final : public agents::dispatch::send::ActiveAgentTurns {
public:
    std::optional<agents::dispatch::send::ActiveAgentTurn> active_agent_turn(std::string_view session_id) override {
        std::lock_guard lock(mutex);
        auto found = turns.find(std::string(session_id));
        if (found == turns.end()) return std::nullopt;
        return found->second;
    }
    std::mutex mutex;
    std::map<std::string, agents::dispatch::send::ActiveAgentTurn> turns;
};

// Stands in for stopping a run: it notes the target, waits at the gate if there is one, runs the
// hook and then gives the prepared answer. Set the answer, hook and gate before the call starts.
class ScriptedCanceller final : public runs::cancellation::ChatRunCanceller {
public:
    platform::async::Task<runs::cancellation::AbortResult> abort_chat_run_target_status(
        std::shared_ptr<platform::shell::AppHandle>, runs::cancellation::ChatRunTarget target) override {
        // Hook and gate are copied under the lock and used after its release. The mutex must not
        // be held across the wait, and the test needs it to read the targets meanwhile.
        std::function<void()> hook;
        std::shared_ptr<platform::async::Semaphore> held_gate;
        {
            std::lock_guard lock(mutex);
            // Recorded as "session/run" before the gate, so a test can see that a stop has begun
            // while it is still waiting.
            targets.push_back(target.session_id + "/" + target.run_id);
            hook = on_abort;
            held_gate = gate;
        }
        if (held_gate) {
            auto permit = co_await held_gate->acquire();
            (void)permit;
        }
        if (hook) hook();
        co_return answer;
    }
    std::mutex mutex;
    std::vector<std::string> targets;
    runs::cancellation::AbortResult answer = AbortStatus::Stopped;
    std::function<void()> on_abort;  // runs inside the stop
    std::shared_ptr<platform::async::Semaphore> gate;  // the stop waits for a permit
};

// The ledger entry of an operation accepted by a run, thread and turn.
inline void record_acceptance(const db_utils::SettingsRepository& settings, const std::string& session_id,
                              const std::string& operation_id, const std::string& turn_id) {
    // Status "sending" together with a result is what counts as accepted here. A revoked operation
    // keeps the status and loses the result.
    contracts::ChatOperationLedgerEntry entry;
    entry.status = "sending";
    entry.updated_at = 1700000000500;
    contracts::ChatSendResult result;
    result.operation_id = operation_id;
    result.run_id = "run-1";
    result.thread_id = "thread-1";
    result.turn_id = turn_id;
    result.accepted_at = 1700000000500;
    entry.result = result;
    auto written = operation_ledger::repository::persist_operation_ledger_entry(settings, session_id, operation_id, entry);
    // A failed write ends the test at once, which is clearer than a later check failing on a
    // missing acceptance.
    if (!written) throw std::runtime_error(written.error());
}

} // namespace tovalo::chat::outbox::testing
