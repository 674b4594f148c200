#include "services/agent_tools/route/routing.hpp"

#include "chat/entrypoints/handlers/timeline/timeline.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::services::agent_tools::route {

namespace {

// The member's text trimmed, when it is a string that is not blank.
std::optional<std::string> trimmed_member(const nlohmann::json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    auto text = utils::text::trim(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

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

} // namespace

AppToolRouting::~AppToolRouting() = default;

std::expected<std::optional<CodexTurn>, std::string> AppToolRouting::codex_turn() const { return std::nullopt; }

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

platform::async::Task<std::expected<AppToolRoute, std::string>> CodexAppToolRouting::resolve() const {
    auto thread_id = trimmed_member(params_, "threadId");
    if (!thread_id) co_return std::unexpected(std::string(kNoCodexThread));
    auto app = required_app_handle();
    if (!app) co_return std::unexpected(app.error().to_string());
    auto owner = co_await thread_owner(*app, *thread_id);
    if (!owner) co_return std::unexpected(std::move(owner).error());
    if (!*owner) {
        co_return std::unexpected(
            fmt::format("Codex thread '{}' is not linked to a Tovalo session yet. Try the call again.", *thread_id));
    }
    AppToolRoute route;
    route.session_id = std::move((*owner)->base_session_id);
    route.active_run_id = chat::runs::registry::active_chat_run_id(route.session_id);
    route.project_directory =
        co_await chat::entrypoints::handlers::timeline::load_chat_project_directory(*app, route.session_id);
    co_return route;
}

std::expected<std::string, std::string> CodexAppToolRouting::call_id() const {
    auto call = trimmed_member(params_, "callId");
    if (!call) return std::unexpected(std::string(kNoCallId));
    return std::move(*call);
}

platform::async::Task<std::expected<std::optional<std::string>, std::string>>
CodexAppToolRouting::agent_thread() const {
    auto thread_id = trimmed_member(params_, "threadId");
    if (!thread_id) co_return std::unexpected(std::string(kNoCodexThread));
    auto app = required_app_handle();
    if (!app) co_return std::unexpected(app.error().to_string());
    auto owner = co_await thread_owner(*app, *thread_id);
    if (!owner) co_return std::unexpected(std::move(owner).error());
    if (!*owner || (*owner)->app_session_id == (*owner)->base_session_id) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(*thread_id));
}

std::expected<std::optional<CodexTurn>, std::string> CodexAppToolRouting::codex_turn() const {
    auto thread_id = trimmed_member(params_, "threadId");
    if (!thread_id) return std::unexpected(std::string(kNoCodexThread));
    if (!trimmed_member(params_, "turnId")) return std::unexpected(std::string(kNoCodexTurn));
    return CodexTurn{std::move(*thread_id), params_.at("turnId").get<std::string>()};
}

} // namespace tovalo::services::agent_tools::route
