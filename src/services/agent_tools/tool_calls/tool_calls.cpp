#include "services/agent_tools/tool_calls/tool_calls.hpp"

#include "platform/async/runtime.hpp"
#include "services/agent_tools/tool_calls/tool_calls_placeholder.hpp"

#include <mutex>

namespace tovalo::services::agent_tools {

namespace {

std::mutex g_mutex;

std::shared_ptr<AppToolRuntime>& slot() {
    static std::shared_ptr<AppToolRuntime> runtime = std::make_shared<PlaceholderAppToolRuntime>();
    return runtime;
}

std::shared_ptr<AppToolRuntime> current_runtime() {
    std::lock_guard lock(g_mutex);
    return slot();
}

} // namespace

AppToolRuntime::~AppToolRuntime() = default;

std::shared_ptr<AppToolRuntime> set_app_tool_runtime(std::shared_ptr<AppToolRuntime> runtime) {
    if (!runtime) runtime = std::make_shared<PlaceholderAppToolRuntime>();
    std::lock_guard lock(g_mutex);
    return std::exchange(slot(), std::move(runtime));
}

AppToolBundle capabilities() { return current_runtime()->capabilities(); }

platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, std::string tool_name,
                                                               nlohmann::json arguments) {
    auto runtime = current_runtime();
    co_return co_await runtime->handle_tool_call(std::move(request_id), std::move(tool_name), std::move(arguments));
}

namespace {

nlohmann::json tool_response(nlohmann::json request_id, std::string text, bool success) {
    nlohmann::json item = {{"type", "inputText"}, {"text", std::move(text)}};
    nlohmann::json result = {{"contentItems", nlohmann::json::array({std::move(item)})}, {"success", success}};
    return {{"id", std::move(request_id)}, {"result", std::move(result)}};
}

} // namespace

nlohmann::json tool_error_response(nlohmann::json request_id, std::string text) {
    return tool_response(std::move(request_id), std::move(text), false);
}

nlohmann::json tool_success_response(nlohmann::json request_id, std::string text) {
    return tool_response(std::move(request_id), std::move(text), true);
}

} // namespace tovalo::services::agent_tools
