// Stopping an active run from a mobile client: the desktop's own run
// cancellation, awaited for its bounded time.
#include "chat/runs/cancellation/abort.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/run/list_support.hpp"
#include "remote_api/handlers/run/params.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::run {

namespace {

using chat::runs::cancellation::ChatRunTarget;
using params::decode_rpc_params;

// The cancellation's outcome flag; its failure text (also that of a wait that
// ran out) as -32603 without data.
platform::async::Task<std::expected<bool, RpcError>> abort_target(AppPtr app, ChatRunTarget target) {
    auto stopped = co_await chat::runs::cancellation::abort_chat_run_target(std::move(app), std::move(target));
    if (!stopped) co_return std::unexpected(RpcError{-32603, std::move(stopped).error(), std::nullopt});
    co_return *stopped;
}

} // namespace

platform::async::Task<DispatchResult> handle_run_cancel(AppPtr app, nlohmann::json params) {
    auto request = decode_rpc_params<RunCancelRpcParams>(std::move(params), "run.cancel");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto run = find_active_run_by_id(request->run_id);
    if (!run) co_return std::unexpected(std::move(run).error());

    ChatRunTarget target;
    if (*run) {
        target = ChatRunTarget{(*run)->app_session_id, (*run)->run_id};
    } else {
        // A run whose cancellation is registered but that is no longer (or
        // not yet) active is still stopped through its registration.
        auto registered = chat::runs::cancellation::chat_cancellation_target_by_run_id(request->run_id);
        if (!registered) co_return std::unexpected(RpcError::from_app_error(std::move(registered).error()));
        if (!*registered) co_return std::unexpected(run_not_found(request->run_id));
        target = std::move(**registered);
    }
    auto stopped = co_await abort_target(std::move(app), std::move(target));
    if (!stopped) co_return std::unexpected(std::move(stopped).error());

    const auto reason = params::optional_non_blank(std::move(request->reason));
    std::string message = reason ? fmt::format("Run cancelled: {}", *reason) : std::string("Run cancelled");
    co_return nlohmann::json{{"success", *stopped}, {"message", std::move(message)}, {"cancelledAt", now_ms()}};
}

platform::async::Task<DispatchResult> handle_run_delete(AppPtr app, nlohmann::json params) {
    auto request = decode_rpc_params<RunIdRpcParams>(std::move(params), "run.delete");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto run = find_active_run_by_id(request->run_id);
    if (!run) co_return std::unexpected(std::move(run).error());
    if (!*run) co_return std::unexpected(run_not_found(request->run_id));
    // Nothing is removed from storage: the run is stopped as "run.cancel" stops it.
    auto stopped = co_await abort_target(std::move(app), ChatRunTarget{(*run)->app_session_id, (*run)->run_id});
    if (!stopped) co_return std::unexpected(std::move(stopped).error());
    co_return nlohmann::json{{"deleted", *stopped}, {"runId", request->run_id}};
}

} // namespace tovalo::remote_api::handlers::run
