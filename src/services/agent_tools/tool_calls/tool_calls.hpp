// The desktop's app tools as agents call them: the bundle a thread is offered
// and the handling of one call. Until the tool runtime exists, the placeholder
// offers no tool and answers every call with NOT_IMPLEMENTED "The Tovalo app
// tools are not available yet."; tests register their own runtime.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tovalo::services::agent_tools {

struct AppToolBundle {
    std::string description;
    std::string instructions;
    std::vector<nlohmann::json> tools;
};

class AppToolRuntime {
public:
    virtual ~AppToolRuntime();
    virtual AppToolBundle capabilities() = 0;
    // The complete reply message {"id", "result"}; an unknown tool is a failed result.
    virtual platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id,
                                                                          std::string tool_name,
                                                                          nlohmann::json arguments) = 0;
};

// Makes `runtime` the process-wide one (null: the placeholder); returns the
// one it replaces.
std::shared_ptr<AppToolRuntime> set_app_tool_runtime(std::shared_ptr<AppToolRuntime> runtime);

AppToolBundle capabilities();
platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, std::string tool_name,
                                                               nlohmann::json arguments);
// {"id", "result": {"contentItems": [{"type": "inputText", "text"}], "success": false}}.
nlohmann::json tool_error_response(nlohmann::json request_id, std::string text);
// The same with "success": true.
nlohmann::json tool_success_response(nlohmann::json request_id, std::string text);

} // namespace tovalo::services::agent_tools
