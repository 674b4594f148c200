// The outbox operation behind a "userMessage" item: its "clientId". When the
// app-server reports the user message of a turn, the queued operation that
// sent it learns its exact item, and once the item completed the operation is
// committed: "sent" in the ledger, then out of every outbox of the scope.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::outbox_reconciliation {

inline constexpr std::string_view kOutboxReconciliationLogTarget =
    "app::agents::codex::turns::lifecycle::runner::live_event_handler::outbox_reconciliation";

// The trimmed "clientId" of a "userMessage" item; none when blank or not a text.
std::optional<std::string> user_message_operation_id(const nlohmann::json& item);
// (operation id, trimmed item "id"), both present and not blank.
std::optional<std::pair<std::string, std::string>> user_message_item_identity(const nlohmann::json& item);

// The turn a user message was observed in.
struct ObservedUserMessageTurn {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::string session_id;
    std::string run_id;
    std::string thread_id;
    std::string turn_id;
};

// "sent" in the ledger (unless recorded already) with `completed_at_ms`, then
// out of the scope's outboxes; failures are warnings, and a failed ledger
// write keeps the entry queued.
platform::async::Task<void> commit_outbox_user_message_operation(const ObservedUserMessageTurn& turn,
                                                                 const std::string& operation_id,
                                                                 std::int64_t completed_at_ms);

// For an item with a user-message operation id: commits the operation when it
// is still queued and the item completed, and records the item's identity when
// the operation was queued (or the outbox could not be asked) or already has
// sent authority. Never fails: every failure is a warning.
platform::async::Task<void> reconcile_observed_user_message(ObservedUserMessageTurn turn, nlohmann::json item,
                                                            bool completed, std::int64_t item_time_ms);

} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::outbox_reconciliation
