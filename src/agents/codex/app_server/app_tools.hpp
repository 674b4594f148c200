// Server requests that are calls of the desktop's own tools rather than
// approvals.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <nlohmann/json.hpp>

#include <memory>

#include <string>
#include <vector>

namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::app_server::app_tools {

// An "item/tool/call" with an "id", in the "tovalo" namespace or from the
// thread of a running private worker.
bool is_app_tool_request(const nlohmann::json& message);

// What a thread is started with so that its agent can call the desktop's
// tools: the one "tovalo" namespace entry and the developer instructions,
// which carry the session rules and the reply style in force at this start.
struct AppCapabilityInjection {
    std::vector<nlohmann::json> dynamic_tools;
    std::string developer_instructions;
};
platform::async::Task<AppCapabilityInjection> agent_app_capability_injection(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings);

} // namespace tovalo::agents::codex::app_server::app_tools
