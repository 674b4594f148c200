#include "agents/codex/app_server/approvals/protocol/responses.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::approvals::protocol::responses {

std::optional<nlohmann::json> fail_closed_approval_response(const nlohmann::json& message) {
    if (!message.is_object() || !message.contains("id")) return std::nullopt;
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return std::nullopt;
    const auto& name = method->get_ref<const std::string&>();
    nlohmann::json response = nlohmann::json::object();
    response["id"] = message.at("id");
    if (name == "item/permissions/requestApproval") {
        response["result"] = {{"permissions", nlohmann::json::object()}, {"scope", "turn"}};
        return response;
    }
    if (name == "item/commandExecution/requestApproval" || name == "item/fileChange/requestApproval") {
        response["result"] = {{"decision", "decline"}};
        return response;
    }
    return std::nullopt;
}

} // namespace tovalo::agents::codex::app_server::approvals::protocol::responses
