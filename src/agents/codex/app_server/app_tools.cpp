#include "agents/codex/app_server/app_tools.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "services/agent_tools/worker_core/codex.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::app_tools {

bool is_app_tool_request(const nlohmann::json& message) {
    if (!json_members::member(message, "id")) return false;
    const std::string* method = json_members::string_member(message, "method");
    if (!method || *method != "item/tool/call") return false;
    static const nlohmann::json kNoParams;
    const nlohmann::json* found = json_members::member(message, "params");
    const nlohmann::json& params = found ? *found : kNoParams;
    const std::string* tool_namespace = json_members::string_member(params, "namespace");
    if (tool_namespace && *tool_namespace == "tovalo") return true;
    return services::agent_tools::worker_core::codex::worker_of(params) != nullptr;
}

} // namespace tovalo::agents::codex::app_server::app_tools
