// What the operation ledger already holds for an outbox operation before it is
// sent, and the "failed" record of a send that no agent admitted. Steps of the
// outbox send operation (send/send_outbox.hpp).
#pragma once

#include "chat/contracts/runs.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::entrypoints::operations {

inline constexpr std::string_view kOperationsLogTarget = "app::chat::entrypoints::operations";
inline constexpr std::string_view kOperationSendInProgress = "Chat send already in progress for this operation. Please wait.";

// Status "sent", the operation id and the completion time, nothing else.
contracts::ChatSendResult sent_operation_result(std::string operation_id, std::int64_t completed_at);

// For a "sending" or "failed" entry: the stored result when it names the turn
// running now for the session; nothing when no run is active; else
// kOperationSendInProgress.
std::expected<std::optional<contracts::ChatSendResult>, std::string> resolve_sending_operation(
    const platform::shell::AppHandle& app, std::string_view session_id,
    const std::optional<contracts::ChatSendResult>& stored);

// Whether an earlier attempt of a "sending" or "failed" entry may have
// reached the agent: always for "sending", for "failed" only after an
// acceptance.
bool stale_attempt_may_have_reached_agent(const contracts::ChatOperationLedgerEntry& entry);

// The result to answer without sending, nothing to send, or the refusal. A
// stale attempt that may have reached the agent is looked for in the agent's
// saved history (in the stored result's thread, else in `thread_id`) first:
// found, its result is the answer; a failed look is Deferred with its text.
platform::async::Task<std::expected<std::optional<contracts::ChatSendResult>, chat::send::ChatSendError>>
resolve_existing_operation(std::shared_ptr<platform::shell::AppHandle> app,
                           std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id,
                           std::string operation_id, std::optional<std::string> thread_id);

// Writes "failed" (a write error is only logged) and warns with the message.
platform::async::Task<void> record_operation_error(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                   std::string session_id, std::string operation_id,
                                                   std::string message, std::int64_t now_ms);

} // namespace tovalo::chat::entrypoints::operations
