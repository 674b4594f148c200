// Whether an outbox operation reached the agent, read from the agent's saved
// history (the Claude transcript or the Codex thread items) by the session's
// stored agent. The outbox asks it when a send's outcome was lost. Tests may
// register a scripted lookup in shared state.
#pragma once

#include "chat/contracts/runs.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::send {

// The operation's result when it reached the agent (recorded as sent), none
// when it did not, or the text of a failed lookup (an error's display text).
using ReconciledOutboxOperation = std::expected<std::optional<chat::contracts::ChatSendResult>, std::string>;

class OutboxOperationReconciler {
public:
    virtual ~OutboxOperationReconciler();
    virtual platform::async::Task<ReconciledOutboxOperation>
    reconcile_outbox_operation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                               std::string operation_id, std::optional<std::string> thread_id) = 0;
};

// Through the registered lookup; else the session is read (its error's
// display text ends the call) and the Claude or the Codex history answers,
// unchanged.
platform::async::Task<ReconciledOutboxOperation>
reconcile_outbox_operation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                           std::string operation_id, std::optional<std::string> thread_id);

} // namespace tovalo::agents::dispatch::send
