// Scripted neighbours of stop and send now that the outbox tests share: the
// session's active agent turn, the ledger's revocation and the run's stop.
#pragma once

#include "agents/dispatch/send/active_turn.hpp"
#include "chat/runs/cancellation/abort.hpp"
#include "chat/send/operation_persistence.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::testing {

using runs::cancellation::AbortStatus;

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

struct RevokeCall {
    std::string session_id, operation_id, run_id, thread_id, turn_id;
    bool operator==(const RevokeCall&) const = default;
};

class ScriptedRevoker final : public send::operation_persistence::AcceptedOperationRevoker {
public:
    platform::async::Task<send::operation_persistence::Revocation> revoke_accepted_operation_for_replay(
        std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id,
        std::string run_id, std::string thread_id, std::string turn_id, std::int64_t now_ms) override {
        std::shared_ptr<platform::async::Semaphore> held_gate;
        {
            std::lock_guard lock(mutex);
            calls.push_back({session_id, operation_id, run_id, thread_id, turn_id});
            saw_settings = settings != nullptr && now_ms > 0;
            held_gate = gate;
        }
        if (held_gate) {
            auto permit = co_await held_gate->acquire();
            (void)permit;
        }
        co_return answer;
    }
    std::mutex mutex;
    std::vector<RevokeCall> calls;
    bool saw_settings = false;
    send::operation_persistence::Revocation answer = true;
    std::shared_ptr<platform::async::Semaphore> gate;
};

class ScriptedCanceller final : public runs::cancellation::ChatRunCanceller {
public:
    platform::async::Task<runs::cancellation::AbortResult> abort_chat_run_target_status(
        std::shared_ptr<platform::shell::AppHandle>, runs::cancellation::ChatRunTarget target) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            targets.push_back(target.session_id + "/" + target.run_id);
            hook = on_abort;
        }
        if (hook) hook();
        co_return answer;
    }
    std::mutex mutex;
    std::vector<std::string> targets;
    runs::cancellation::AbortResult answer = AbortStatus::Stopped;
    std::function<void()> on_abort;  // runs inside the stop
};

} // namespace tovalo::chat::outbox::testing
