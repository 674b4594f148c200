#include "services/agent_tools/route/routing.hpp"

#include "chat/entrypoints/handlers/timeline/timeline.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/tool_calls/arguments.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::services::agent_tools::route {

namespace {

// The session link that owns the thread; none when no available link does.
platform::async::Task<std::expected<std::optional<db_utils::CodexSessionLinkOwner>, std::string>> thread_owner(
    std::shared_ptr<platform::shell::AppHandle> app, std::string thread_id) {
    auto settings = app->try_state<db_utils::SettingsRepository>();
    auto owner = co_await platform::async::spawn_blocking(
        [settings, thread_id]() -> Result<std::optional<db_utils::CodexSessionLinkOwner>> {
            if (!settings) return Err(AppError::internal_error("The settings repository is not registered."));
            return settings->get_codex_session_link_owner_by_thread_id(thread_id);
        });
    if (!owner) {
        co_return std::unexpected(
            fmt::format("Tovalo could not look up the session for this tool call: {}", owner.error().to_string()));
    }
    co_return std::move(*owner);
}

struct CallingThread {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::string thread_id;
    std::optional<db_utils::CodexSessionLinkOwner> owner;
};

// The call's trimmed "threadId" and the link that owns it.
platform::async::Task<std::expected<CallingThread, std::string>> calling_thread(const nlohmann::json& params) {
    auto thread_id = trimmed_string(params, "threadId");
    if (!thread_id) co_return std::unexpected(std::string(kNoCodexThread));
    auto app = required_app_handle();
    if (!app) co_return std::unexpected(app.error().to_string());
    auto owner = co_await thread_owner(*app, *thread_id);
    if (!owner) co_return std::unexpected(std::move(owner).error());
    co_return CallingThread{std::move(*app), std::move(*thread_id), std::move(*owner)};
}

} // namespace

AppToolRouting::~AppToolRouting() = default;

std::expected<std::optional<CodexTurn>, std::string> AppToolRouting::codex_turn() const { return std::nullopt; }

const nlohmann::json* AppToolRouting::codex_request() const { return nullptr; }

ClaudeAppToolRouting::ClaudeAppToolRouting(AppToolRoute route, std::string call_id,
                                           std::optional<std::string> agent_thread)
    : route_(std::move(route)), call_id_(std::move(call_id)), agent_thread_(std::move(agent_thread)) {}

platform::async::Task<std::expected<AppToolRoute, std::string>> ClaudeAppToolRouting::resolve() const {
    co_return route_;
}

std::expected<std::string, std::string> ClaudeAppToolRouting::call_id() const { return call_id_; }

platform::async::Task<std::expected<std::optional<std::string>, std::string>>
ClaudeAppToolRouting::agent_thread() const {
    co_return agent_thread_;
}

CodexAppToolRouting::CodexAppToolRouting(nlohmann::json params) : params_(std::move(params)) {}

const nlohmann::json* CodexAppToolRouting::codex_request() const { return &params_; }

platform::async::Task<std::expected<AppToolRoute, std::string>> CodexAppToolRouting::resolve() const {
    auto calling = co_await calling_thread(params_);
    if (!calling) co_return std::unexpected(std::move(calling).error());
    if (!calling->owner) {
        co_return std::unexpected(fmt::format(
            "Codex thread '{}' is not linked to a Tovalo session yet. Try the call again.", calling->thread_id));
    }
    AppToolRoute route;
    route.session_id = std::move(calling->owner->base_session_id);
    route.active_run_id = chat::runs::registry::active_chat_run_id(route.session_id);
    route.project_directory =
        co_await chat::entrypoints::handlers::timeline::load_chat_project_directory(calling->app, route.session_id);
    co_return route;
}

std::expected<std::string, std::string> CodexAppToolRouting::call_id() const {
    auto call = trimmed_string(params_, "callId");
    if (!call) return std::unexpected(std::string(kNoCallId));
    return std::move(*call);
}

platform::async::Task<std::expected<std::optional<std::string>, std::string>>
CodexAppToolRouting::agent_thread() const {
    auto calling = co_await calling_thread(params_);
    if (!calling) co_return std::unexpected(std::move(calling).error());
    const auto& owner = calling->owner;
    if (!owner || owner->app_session_id == owner->base_session_id) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(calling->thread_id));
}

std::expected<std::optional<CodexTurn>, std::string> CodexAppToolRouting::codex_turn() const {
    auto thread_id = trimmed_string(params_, "threadId");
    if (!thread_id) return std::unexpected(std::string(kNoCodexThread));
    if (!trimmed_string(params_, "turnId")) return std::unexpected(std::string(kNoCodexTurn));
    return CodexTurn{std::move(*thread_id), params_.at("turnId").get<std::string>()};
}

} // namespace tovalo::services::agent_tools::route
