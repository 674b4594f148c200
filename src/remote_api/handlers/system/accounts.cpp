// The agents' accounts: the Claude account list and the Codex profile list,
// switching either, and the announcement of a switch to the windows.
#include "remote_api/handlers/system/dispatch.hpp"

#include "agents/codex/auth/profile_changes.hpp"
#include "agents/codex/auth/service.hpp"
#include "commands/agent_settings/claude_accounts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/system/params.hpp"
#include "remote_api/params.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::system {

namespace {

using platform::async::Task;
using platform::shell::AppHandle;

constexpr std::string_view kAccountsLogTarget = "app::remote_api::handlers::system";

DispatchResult account_failure(AppError error) { return std::unexpected(RpcError::from_app_error(std::move(error))); }

} // namespace

void announce_agent_accounts_changed(AppHandle& app, runtime::ChatAgent agent) {
    const std::string_view name = runtime::wire_name(agent);
    // Under its own name only: a "device-link-event" would reach the relay.
    auto emitted = app.emit(kAgentAccountsChangedEvent, nlohmann::json{{"agent", name}});
    if (!emitted) {
        LOG_WARN(kAccountsLogTarget, "Could not announce a {} account switch: {}", name, emitted.error().to_string());
    }
}

Task<DispatchResult> handle_claude_accounts(std::shared_ptr<AppHandle> app) {
    auto listed = co_await commands::agent_settings::list(std::move(app));
    if (!listed) co_return account_failure(std::move(listed).error());
    co_return commands::agent_settings::to_json_value(*listed);
}

Task<DispatchResult> handle_codex_auth_profiles(std::shared_ptr<AppHandle> app) {
    auto listed = co_await agents::codex::auth::list_codex_auth_profiles(std::move(app));
    if (!listed) co_return account_failure(std::move(listed).error());
    nlohmann::json answer = nlohmann::json::object();
    answer["profiles"] = nlohmann::json(agents::codex::auth::to_ordered_json(*listed));
    co_return answer;
}

Task<DispatchResult> handle_activate_claude_account(std::shared_ptr<AppHandle> app, RpcRequest request) {
    auto decoded = params::decode_rpc_params<ActivateClaudeAccountRpcParams>(std::move(request.params), request.method);
    if (!decoded) co_return std::unexpected(std::move(decoded).error());
    auto account_id = params::required_non_blank(std::move(decoded->account_id), "accountId");
    if (!account_id) co_return std::unexpected(std::move(account_id).error());
    // The interface's own switch: find, activate, drop the Claude model lists.
    auto activated = co_await commands::agent_settings::activate(app, std::move(*account_id));
    if (!activated) co_return account_failure(std::move(activated).error());
    announce_agent_accounts_changed(*app, runtime::ChatAgent::Claude);
    co_return co_await handle_claude_accounts(std::move(app));
}

Task<DispatchResult> handle_activate_codex_auth_profile(std::shared_ptr<AppHandle> app, RpcRequest request) {
    auto decoded = params::decode_rpc_params<ActivateCodexAuthProfileRpcParams>(std::move(request.params), request.method);
    if (!decoded) co_return std::unexpected(std::move(decoded).error());
    // Checked before the profile lifecycle lock is asked for.
    auto profile_id = params::required_non_blank(std::move(decoded->profile_id), "profileId");
    if (!profile_id) co_return std::unexpected(std::move(profile_id).error());
    // Takes and releases the profile lifecycle lock itself; the listing below takes it again.
    auto activated = co_await agents::codex::auth::set_active_codex_auth_profile(app, std::move(*profile_id));
    if (!activated) co_return account_failure(std::move(activated).error());
    announce_agent_accounts_changed(*app, runtime::ChatAgent::Codex);
    co_return co_await handle_codex_auth_profiles(std::move(app));
}

} // namespace tovalo::remote_api::handlers::system
