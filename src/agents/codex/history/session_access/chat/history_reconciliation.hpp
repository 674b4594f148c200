// Whether an outbox operation whose send was interrupted already reached
// Codex: the session's saved thread history is read page by page through
// the app-server for the user message that carries the operation id as its
// client id. When it is there, the operation is recorded as sent in the
// operation ledger, so that it is not delivered twice.
#pragma once

#include "chat/contracts/runs.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::history::session_access::chat::history_reconciliation {

// The landed send when the history holds the message, none when it does not,
// else the display text of the failure.
using CodexOutboxOperationCheck = std::expected<std::optional<::tovalo::chat::contracts::ChatSendResult>, std::string>;
// A matching item: its turn id, which it may lack.
using OperationTurn = std::optional<std::string>;

inline constexpr std::uint64_t kOutboxRecoveryPageSize = 100;
// A hundred thousand items: a server that keeps handing out fresh cursors
// must not keep the check reading forever.
inline constexpr std::uint64_t kOutboxRecoveryPageLimit = 1000;
inline constexpr std::string_view kRepeatedOutboxRecoveryCursor =
    "thread/items/list repeated an opaque cursor during outbox recovery";

// The value trimmed; blank: "Outbox recovery requires {label}".
std::expected<std::string, std::string> required_identifier(std::string_view value, std::string_view label);
// The requested thread trimmed when it is given and not blank, else the linked one unchanged.
std::string recovery_target_thread_id(std::string linked_thread_id, const std::optional<std::string>& requested);
// The first element of the page's "data" (in array order) whose item is a
// "userMessage" with a text "clientId" that, trimmed, is the operation id.
std::optional<OperationTurn> operation_turn_id_in_page(const nlohmann::json& data, std::string_view operation_id);

// Newest page first, 100 items a page, until a match or the oldest page; a
// history longer than `page_limit` pages fails rather than reads on.
platform::async::Task<std::expected<std::optional<OperationTurn>, std::string>>
find_operation_turn_id_in_paginated_history(std::shared_ptr<app_server::CodexAppServerClient> client,
                                            std::string thread_id, std::optional<std::string> exact_rollout_path,
                                            std::vector<db_utils::CodexHistorySource> history_sources,
                                            std::string operation_id,
                                            std::uint64_t page_limit = kOutboxRecoveryPageLimit);

// `thread_id`: the thread the operation was sent to, when known; else the
// base session's linked thread. Writes the ledger only when found.
platform::async::Task<CodexOutboxOperationCheck> reconcile_codex_outbox_operation(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string operation_id,
    std::optional<std::string> thread_id);

} // namespace tovalo::agents::codex::history::session_access::chat::history_reconciliation
