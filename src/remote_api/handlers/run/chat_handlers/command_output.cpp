// Paging through a command's output from a phone: the desktop's stored copy
// or the agent's own, through the agent dispatch's reads, one bounded byte
// range per call.
#include "agents/dispatch/timeline.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/run/params.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <variant>

namespace tovalo::remote_api::handlers::run {

namespace {

inline constexpr std::uint64_t kMaxCommandOutputReadBytes = 262'144;

std::expected<ChatCommandOutputReadRpcParams, RpcError> parse_chat_command_output_read_input(nlohmann::json params) {
    auto request =
        params::decode_rpc_params<ChatCommandOutputReadRpcParams>(std::move(params), "run.chatCommandOutputRead");
    if (!request) return std::unexpected(std::move(request).error());
    auto session_id = params::required_non_blank(std::move(request->app_session_id), "appSessionId");
    if (!session_id) return std::unexpected(std::move(session_id).error());
    request->app_session_id = std::move(*session_id);
    if (request->max_bytes < 1 || request->max_bytes > kMaxCommandOutputReadBytes) {
        return std::unexpected(RpcError::invalid_params(
            fmt::format("maxBytes must be between 1 and {}", kMaxCommandOutputReadBytes)));
    }
    return std::move(*request);
}

} // namespace

platform::async::Task<DispatchResult> handle_chat_command_output_read(AppPtr app, nlohmann::json params) {
    auto input = parse_chat_command_output_read_input(std::move(params));
    if (!input) co_return std::unexpected(std::move(input).error());
    namespace timeline = agents::dispatch::timeline;
    Result<chat::contracts::CommandOutputRangeResult> range = Err(AppError::internal_error("no source"));
    if (auto* artifact = std::get_if<chat::contracts::ArtifactOutputSource>(&input->source.source)) {
        range = co_await timeline::read_artifact_command_output(std::move(app), std::move(input->app_session_id),
                                                                std::move(*artifact), input->offset, input->max_bytes);
    } else {
        range = co_await timeline::read_protocol_command_output(
            std::move(app), std::move(input->app_session_id),
            std::get<chat::contracts::ProtocolOutputSource>(std::move(input->source.source)), input->offset,
            input->max_bytes);
    }
    if (!range) co_return std::unexpected(RpcError::from_app_error(std::move(range).error()));
    co_return chat::contracts::to_json_value(*range);
}

} // namespace tovalo::remote_api::handlers::run
