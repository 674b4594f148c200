/*
 * Forwards tool listing and tool calls to whichever runtime is installed, and builds the reply
 * envelopes that tools answer with. The runtime sits in one mutex-guarded slot that starts with a
 * placeholder and is never null, so the forwarding functions call it unchecked. They take their
 * own reference first and hold no lock while the runtime works.
 */
#include "services/agent_tools/tool_calls/tool_calls.hpp"

#include "platform/async/runtime.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"

#include <mutex>

namespace tovalo::services::agent_tools {

namespace {

// Before start-up installs the program's runtime: no tool is offered and a
// call cannot be served.
class UninstalledAppToolRuntime final : public AppToolRuntime {
public:
    platform::async::Task<AppToolBundle> capabilities(std::shared_ptr<platform::shell::AppHandle>,
                                                      std::shared_ptr<db_utils::SettingsRepository>) override {
        co_return AppToolBundle{};
    }
    platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json, std::string, nlohmann::json,
                                                                  const route::AppToolRouting&) override {
        // An error of the Result itself, not an unsuccessful reply envelope, so the caller has to
        // handle it apart from a tool's own failure.
        co_return Err(AppError::internal_error(std::string(kToolsNotInitialized)));
    }
};

// Guards the pointer in slot(), not the runtime behind it, which can be running several calls at
// once.
std::mutex g_mutex;

// Call only with g_mutex held, since it hands out a reference to the shared pointer itself.
std::shared_ptr<AppToolRuntime>& slot() {
    static std::shared_ptr<AppToolRuntime> runtime = std::make_shared<UninstalledAppToolRuntime>();
    return runtime;
}

std::shared_ptr<AppToolRuntime> current_runtime() {
    std::lock_guard lock(g_mutex);
    return slot();
}

} // namespace

AppToolRuntime::~AppToolRuntime() = default;

// Null puts the placeholder back, which keeps the slot non-null. The previous runtime is returned,
// so a caller can restore it later; if it is dropped instead, its destructor runs after the lock
// is released.
std::shared_ptr<AppToolRuntime> set_app_tool_runtime(std::shared_ptr<AppToolRuntime> runtime) {
    if (!runtime) runtime = std::make_shared<UninstalledAppToolRuntime>();
    std::lock_guard lock(g_mutex);
    return std::exchange(slot(), std::move(runtime));
}

platform::async::Task<AppToolBundle> capabilities(std::shared_ptr<platform::shell::AppHandle> app,
                                                  std::shared_ptr<db_utils::SettingsRepository> settings) {
    auto runtime = current_runtime();
    co_return co_await runtime->capabilities(std::move(app), std::move(settings));
}

platform::async::Task<Result<nlohmann::json>> handle_tool_call(nlohmann::json request_id, std::string tool_name,
                                                               nlohmann::json arguments,
                                                               const route::AppToolRouting& routing) {
    // This local reference lives in the coroutine frame, so a runtime replaced while the call is
    // suspended stays alive until the call ends.
    auto runtime = current_runtime();
    co_return co_await runtime->handle_tool_call(std::move(request_id), std::move(tool_name), std::move(arguments),
                                                 routing);
}

namespace {

// Shared by both reply kinds, which differ only in the success flag. The text is always the first
// content item, with the extra items after it in their given order, so two extras make three
// items. The request id is echoed unchanged beside the result.
nlohmann::json tool_response(nlohmann::json request_id, std::string text, bool success,
                             std::vector<nlohmann::json> extra_items) {
    nlohmann::json items = nlohmann::json::array({{{"type", "inputText"}, {"text", std::move(text)}}});
    for (auto& item : extra_items) items.push_back(std::move(item));
    nlohmann::json result = {{"contentItems", std::move(items)}, {"success", success}};
    return {{"id", std::move(request_id)}, {"result", std::move(result)}};
}

} // namespace

nlohmann::json tool_error_response(nlohmann::json request_id, std::string text, std::vector<nlohmann::json> extra_items) {
    return tool_response(std::move(request_id), std::move(text), false, std::move(extra_items));
}

nlohmann::json tool_success_response(nlohmann::json request_id, std::string text,
                                     std::vector<nlohmann::json> extra_items) {
    return tool_response(std::move(request_id), std::move(text), true, std::move(extra_items));
}

} // namespace tovalo::services::agent_tools
