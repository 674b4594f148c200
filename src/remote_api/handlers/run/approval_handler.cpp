// A phone's answer to an approval an agent asked for, delivered by the same
// resolution as the desktop's approval command.
#include "agents/dispatch/approvals.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/run/params.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::run {

namespace {

// The ids are passed on exactly as received; they are only tested for
// blankness. An integer request id is never blank.
std::expected<ChatResolveApprovalRpcParams, RpcError> validate_chat_resolve_approval_params(
    ChatResolveApprovalRpcParams params) {
    const auto blank = [](std::string_view text) { return utils::text::trim(text).empty(); };
    if (const auto* text = params.request_id.as_text(); text && blank(*text)) {
        return std::unexpected(RpcError::invalid_params("Missing param: requestId"));
    }
    for (auto [value, name] : {std::pair{&params.thread_id, "threadId"}, std::pair{&params.turn_id, "turnId"},
                               std::pair{&params.item_id, "itemId"}}) {
        if (blank(*value)) return std::unexpected(RpcError::invalid_params(std::string("Missing param: ") + name));
    }
    return params;
}

} // namespace

platform::async::Task<DispatchResult> handle_chat_resolve_approval(AppPtr app, nlohmann::json params) {
    auto decoded =
        params::decode_rpc_params<ChatResolveApprovalRpcParams>(std::move(params), "run.chatResolveApproval");
    if (!decoded) co_return std::unexpected(std::move(decoded).error());
    auto request = validate_chat_resolve_approval_params(std::move(*decoded));
    if (!request) co_return std::unexpected(std::move(request).error());
    auto resolved = co_await agents::dispatch::approvals::resolve_approval(
        std::move(app), std::move(request->request_id), std::move(request->thread_id), std::move(request->turn_id),
        std::move(request->item_id), request->decision);
    if (!resolved) co_return std::unexpected(RpcError::from_app_error(std::move(resolved).error()));
    co_return nlohmann::json{{"success", true}};
}

} // namespace tovalo::remote_api::handlers::run
