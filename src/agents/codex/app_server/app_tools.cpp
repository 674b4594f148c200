/*
 * Recognises calls to the desktop's own tools and builds what announces those tools to a thread.
 * Both halves rest on the same "tovalo" name: the injection registers the tools under that
 * namespace, and the request check looks for it in incoming calls.
 */
#include "agents/codex/app_server/app_tools.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "agents/reply_style/reply_style.hpp"
#include "agents/session_rules/session_rules.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/worker_core/codex.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::app_tools {

bool is_app_tool_request(const nlohmann::json& message) {
    if (!json_members::member(message, "id")) return false;
    const std::string* method = json_members::string_member(message, "method");
    if (!method || *method != "item/tool/call") return false;
    // A call without "params" is read through this null value, which is static so that the
    // reference bound below stays valid for the whole function.
    static const nlohmann::json kNoParams;
    const nlohmann::json* found = json_members::member(message, "params");
    const nlohmann::json& params = found ? *found : kNoParams;
    const std::string* tool_namespace = json_members::string_member(params, "namespace");
    if (tool_namespace && *tool_namespace == "tovalo") return true;
    // Reached for any other namespace or none, so a worker's call counts by who makes it.
    return services::agent_tools::worker_core::codex::worker_of(params) != nullptr;
}

platform::async::Task<AppCapabilityInjection> agent_app_capability_injection(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings) {
    // `settings` is passed on without a move because the reply style is read from it after the
    // await; `app` has no later use.
    auto bundle = co_await services::agent_tools::capabilities(std::move(app), settings);
    const auto style = reply_style::current(*settings);
    std::string instructions = session_rules::codex_instructions(std::move(bundle.instructions), style);
    nlohmann::json entry = nlohmann::json::object();
    entry["type"] = "namespace";
    entry["name"] = "tovalo";
    entry["description"] = std::move(bundle.description);
    entry["tools"] = nlohmann::json(std::move(bundle.tools));
    co_return AppCapabilityInjection{{std::move(entry)}, std::move(instructions)};
}

} // namespace tovalo::agents::codex::app_server::app_tools
