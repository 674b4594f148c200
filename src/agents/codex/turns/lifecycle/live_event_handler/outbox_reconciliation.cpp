#include "agents/codex/turns/lifecycle/live_event_handler/outbox_reconciliation.hpp"

#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::outbox_reconciliation {

namespace {

std::optional<std::string> trimmed_text_member(const nlohmann::json& item, const char* key) {
    const auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    const auto trimmed = utils::text::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

} // namespace

std::optional<std::string> user_message_operation_id(const nlohmann::json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "userMessage") {
        return std::nullopt;
    }
    return trimmed_text_member(item, "clientId");
}

std::optional<std::pair<std::string, std::string>> user_message_item_identity(const nlohmann::json& item) {
    auto operation_id = user_message_operation_id(item);
    if (!operation_id) return std::nullopt;
    auto item_id = trimmed_text_member(item, "id");
    if (!item_id) return std::nullopt;
    return std::pair{std::move(*operation_id), std::move(*item_id)};
}

} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::outbox_reconciliation
