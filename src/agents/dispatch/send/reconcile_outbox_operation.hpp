// Whether an outbox operation reached the agent, read from the agent's saved
// history (the Claude transcript or the Codex thread items). The outbox asks
// it when a send's outcome was lost; the agent dispatch registers its lookup
// in the application handle's shared state, and until then a placeholder
// answers that the history is not available, which holds the entry for the
// user to recover by hand.
#pragma once

#include "chat/contracts/runs.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::send {

inline constexpr std::string_view kAgentHistoryUnavailable = "The agent history is not available yet.";

// The operation's result when it reached the agent, none when it did not, or
// the text of a failed lookup.
using ReconciledOutboxOperation = std::expected<std::optional<chat::contracts::ChatSendResult>, std::string>;

class OutboxOperationReconciler {
public:
    virtual ~OutboxOperationReconciler();
    virtual platform::async::Task<ReconciledOutboxOperation>
    reconcile_outbox_operation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                               std::string operation_id, std::optional<std::string> thread_id) = 0;
};

// Through the registered lookup, else the placeholder.
platform::async::Task<ReconciledOutboxOperation>
reconcile_outbox_operation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                           std::string operation_id, std::optional<std::string> thread_id);

} // namespace tovalo::agents::dispatch::send
