// The outbox operation behind a "userMessage" item: its "clientId".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::outbox_reconciliation {

// The trimmed "clientId" of a "userMessage" item; none when blank or not a text.
std::optional<std::string> user_message_operation_id(const nlohmann::json& item);
// (operation id, trimmed item "id"), both present and not blank.
std::optional<std::pair<std::string, std::string>> user_message_item_identity(const nlohmann::json& item);

} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::outbox_reconciliation
