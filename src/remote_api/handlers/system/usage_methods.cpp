// "system.agentUsageHistory" and "system.codexUsageLimits": the steps of the
// desktop's own usage history and usage limits commands, answered as values.
#include "remote_api/handlers/system/dispatch.hpp"

#include "agents/codex/usage_limits/usage_limits.hpp"
#include "chat/contracts/usage_limits.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/system/params.hpp"
#include "remote_api/params.hpp"
#include "usage_history/history.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::system {

namespace {

using platform::async::Task;
using platform::shell::AppHandle;

// Named here because usage_history_agent receives only the params and not the request, yet its
// error texts must name the method.
constexpr std::string_view kAgentUsageHistoryMethod = "system.agentUsageHistory";

} // namespace

// Decodes the params and maps the agent's text to the enum. It needs no app and starts no task, so
// a wrong agent is refused before any history is read.
std::expected<runtime::ChatAgent, RpcError> usage_history_agent(nlohmann::json params) {
    auto decoded = params::decode_rpc_params<AgentUsageHistoryRpcParams>(std::move(params), kAgentUsageHistoryMethod);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    // Compares with the same wire names that the program sends, so the two cannot drift apart. The
    // match is exact: "Codex" or " codex" falls through to the error below.
    if (decoded->agent == runtime::wire_name(runtime::ChatAgent::Codex)) return runtime::ChatAgent::Codex;
    if (decoded->agent == runtime::wire_name(runtime::ChatAgent::Claude)) return runtime::ChatAgent::Claude;
    // An agent "other" gives "Invalid system.agentUsageHistory params: unknown agent 'other'". The
    // client's text goes through cap_input before it is quoted.
    return std::unexpected(RpcError::invalid_params(
        fmt::format("Invalid {} params: unknown agent '{}'", kAgentUsageHistoryMethod, error::cap_input(decoded->agent))));
}

// Reads only the request's params; a params error is already an RpcError and passes on unchanged,
// while a history error is converted first.
Task<DispatchResult> handle_agent_usage_history(std::shared_ptr<AppHandle> app, RpcRequest request) {
    auto agent = usage_history_agent(std::move(request.params));
    if (!agent) co_return std::unexpected(std::move(agent).error());
    auto history = co_await usage_history::history(std::move(app), *agent);
    if (!history) co_return std::unexpected(RpcError::from_app_error(std::move(history).error()));
    co_return usage_history::to_json_value(*history);
}

// Takes no request, so there is nothing to decode; the service's error is its only failure.
Task<DispatchResult> handle_codex_usage_limits(std::shared_ptr<AppHandle> app) {
    auto limits = co_await agents::codex::usage_limits::codex_usage_limits(std::move(app));
    if (!limits) co_return std::unexpected(RpcError::from_app_error(std::move(limits).error()));
    co_return chat::contracts::to_json_value(*limits);
}

} // namespace tovalo::remote_api::handlers::system
