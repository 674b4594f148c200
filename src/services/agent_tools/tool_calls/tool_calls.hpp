// The desktop's app tools as agents call them: the bundle a turn is offered
// and the handling of one call. The program installs its runtime at start-up
// (set_app_tool_runtime); until then nothing is offered and every call fails
// with INTERNAL_ERROR "Tovalo app tools are not initialized yet.". Tests
// install their own runtime.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::services::agent_tools::route {
class AppToolRouting;
}

namespace tovalo::services::agent_tools {

struct AppToolBundle {
    std::string description;
    std::string instructions;
    std::vector<nlohmann::json> tools;

    bool operator==(const AppToolBundle&) const = default;
};

class AppToolRuntime {
public:
    virtual ~AppToolRuntime();
    // The tools one turn is offered, read from the settings at this moment; the
    // first call remembers `app` for the tool handlers. Never fails.
    virtual platform::async::Task<AppToolBundle> capabilities(
        std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings) = 0;
    // The complete reply message {"id", "result"}; an unknown tool is a failed
    // result. `routing` must outlive the task.
    virtual platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id,
                                                                          std::string tool_name,
                                                                          nlohmann::json arguments,
                                                                          const route::AppToolRouting& routing) = 0;
};

// Makes `runtime` the process-wide one (null: none installed); returns the
// one it replaces.
std::shared_ptr<AppToolRuntime> set_app_tool_runtime(std::shared_ptr<AppToolRuntime> runtime);

platform::async::Task<AppToolBundle> capabilities(std::shared_ptr<platform::shell::AppHandle> app,
                                                  std::shared_ptr<db_utils::SettingsRepository> settings);
platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, std::string tool_name,
                                                               nlohmann::json arguments,
                                                               const route::AppToolRouting& routing);
// {"id", "result": {"contentItems": [{"text", "type": "inputText"}, extra...], "success": false}}:
// the reply text first, then `extra_items` unchanged.
nlohmann::json tool_error_response(nlohmann::json request_id, std::string text,
                                   std::vector<nlohmann::json> extra_items = {});
// The same with "success": true.
nlohmann::json tool_success_response(nlohmann::json request_id, std::string text,
                                     std::vector<nlohmann::json> extra_items = {});

} // namespace tovalo::services::agent_tools
