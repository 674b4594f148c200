/*
 * Builds the answers to relay RPC requests and puts them on the control queue within a time bound.
 * Each kind of answer ends in send_relay_rpc_response, which logs a failed send instead of
 * returning it. Snake_case keys are treated by place: in a result they replace the whole answer
 * with a validation error, in error data they cost only that data. Trace fields come from the
 * caller's span.
 */
#include "services/device_link_client/relay/relay_rpc_response.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "runtime/tracing.hpp"
#include "services/device_link_client/core/trace_context.hpp"
#include "utils/serialization/json_case.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tovalo::services::device_link_client::relay::relay_rpc_response {

namespace {

constexpr std::string_view kResponseLogTarget = "app::services::device_link_client::relay::relay_rpc_response";

using core::types::DeviceLinkMessage;
using core::types::RpcResponsePayload;
using remote_api::RpcError;
using ws_sender::ControlAdmissionError;
using ws_sender::DeviceLinkControlSender;

// The sender is this frame's own copy: a caller that is aborted while the
// send waits must not leave it pointing into a frame that is gone.
platform::async::Task<std::expected<void, ControlAdmissionError>> queue_on(DeviceLinkControlSender sender,
                                                                           DeviceLinkMessage message) {
    co_return co_await sender.send(std::move(message));
}

// Fills only the addressing and trace fields; the caller still has to set the result or error and
// is_final.
RpcResponsePayload traced_payload(std::string client_id, std::string id, const runtime::Span& span) {
    RpcResponsePayload payload;
    payload.client_id = std::move(client_id);
    payload.id = std::move(id);
    auto trace = core::trace_context::inject_span(span);
    payload.traceparent = std::move(trace.traceparent);
    payload.tracestate = std::move(trace.tracestate);
    return payload;
}

} // namespace

// Strips error data that contains a snake_case key but keeps the code and message, so the
// requester still learns that the call failed. An error without data passes through unchanged.
std::optional<RpcError> sanitized_relay_rpc_error(const core::types::RpcRequestPayload& payload,
                                                  std::optional<RpcError> error) {
    if (!error || !error->data) return error;
    if (const auto path = utils::serialization::find_snake_case_key_from_path(*error->data)) {
        LOG_ERROR(kResponseLogTarget, "RPC error data contains snake_case key at {} (method={})", *path,
                  payload.method);
        error->data.reset();
    }
    return error;
}

// The outer result says whether the bound ran out, the inner one whether the queue accepted the
// message.
platform::async::Task<void> send_relay_rpc_response(DeviceLinkControlSender sender, DeviceLinkMessage message,
                                                    std::string label, platform::async::Duration bound) {
    // Used for the log text only, and cut to whole seconds: a bound of 2,500 ms waits in full but
    // is reported as 2.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    // The sender is copied into the send, not moved, because its failure object is needed below if
    // the wait times out.
    auto queued = co_await platform::async::timeout(bound, queue_on(sender, std::move(message)));
    if (!queued) {
        // Only a timeout is reported to the sender's failure object; a refused message is just
        // logged.
        sender.failure()->report(fmt::format("control response admission timed out after {} seconds", seconds));
        LOG_ERROR(kResponseLogTarget, "Timed out after {} seconds sending relay {} response", seconds, label);
        co_return;
    }
    if (!*queued) {
        LOG_ERROR(kResponseLogTarget, "Failed to send relay {} response: {}", label,
                  ws_sender::to_string(queued->error()));
    }
}

platform::async::Task<void> send_relay_rpc_error_response(RpcError error, DeviceLinkControlSender sender,
                                                          std::string client_id, std::string request_id,
                                                          std::string label, const runtime::Span& span,
                                                          platform::async::Duration bound) {
    auto payload = traced_payload(std::move(client_id), std::move(request_id), span);
    payload.error = std::move(error);
    // An error closes the exchange, so no further part follows for this request id.
    payload.is_final = true;
    co_await send_relay_rpc_response(std::move(sender), core::types::message::RpcResponse{std::move(payload)},
                                     std::move(label), bound);
}

platform::async::Task<void> send_relay_rpc_error(DeviceLinkControlSender sender, std::string client_id,
                                                 std::string request_id, std::string label, std::string message,
                                                 const runtime::Span& span, platform::async::Duration bound) {
    // Carries no data, so there is nothing here for sanitized_relay_rpc_error to check.
    co_await send_relay_rpc_error_response(RpcError{kRelayInternalErrorCode, std::move(message), std::nullopt},
                                           std::move(sender), std::move(client_id), std::move(request_id),
                                           std::move(label), span, bound);
}

// Takes only the client id from the request; the id answered is the response's correlation id.
platform::async::Task<void> send_relay_rpc_validation_error(DeviceLinkControlSender sender,
                                                            const core::types::RpcRequestPayload& payload,
                                                            std::string correlation_id, const runtime::Span& span,
                                                            platform::async::Duration bound) {
    // The requester gets a fixed text. The path of the offending key appears only in the log.
    co_await send_relay_rpc_error_response(
        RpcError{kRelayValidationErrorCode, "RPC response contains snake_case keys", std::nullopt}, std::move(sender),
        payload.client_id, std::move(correlation_id), "validation", span, bound);
}

// The request payload and span are references held by a coroutine, so the caller must keep both
// alive until this task has finished.
platform::async::Task<void> send_validated_relay_rpc_response(DeviceLinkControlSender sender,
                                                              const core::types::RpcRequestPayload& payload,
                                                              remote_api::RpcResponse response,
                                                              const runtime::Span& span,
                                                              platform::async::Duration bound) {
    if (response.result) {
        if (const auto path = utils::serialization::find_snake_case_key_from_path(*response.result)) {
            LOG_ERROR(kResponseLogTarget, "RPC response contains snake_case key at {} (method={})", *path,
                      payload.method);
            // Replaces the entire response, its error and is_final included: even a partial answer
            // with a bad key goes out as a final error.
            co_await send_relay_rpc_validation_error(std::move(sender), payload, std::move(response.correlation_id),
                                                     span, bound);
            // Needed because the sender and correlation id have been moved away and are used again
            // below.
            co_return;
        }
    }
    auto answer = traced_payload(payload.client_id, std::move(response.correlation_id), span);
    answer.result = std::move(response.result);
    answer.error = sanitized_relay_rpc_error(payload, std::move(response.error));
    // Kept as the response gave it, so partial answers stay partial.
    answer.is_final = response.is_final;
    // "final" is just the label for log lines and is used even when is_final is false.
    co_await send_relay_rpc_response(std::move(sender), core::types::message::RpcResponse{std::move(answer)}, "final",
                                     bound);
}

} // namespace tovalo::services::device_link_client::relay::relay_rpc_response
