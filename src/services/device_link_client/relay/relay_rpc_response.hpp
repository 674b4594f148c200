// The one "rpc.response" frame a relay request gets: built here, checked for
// keys a mobile client must never see, and queued on the transport's control
// channel within a bound. Nothing is retried: there is no second way back to
// the client, so a response that cannot be queued is only logged (and a
// full queue ends the transport).
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/types.hpp"
#include "services/device_link_client/core/types.hpp"
#include "services/device_link_client/relay/ws_sender.hpp"

#include <optional>
#include <string>

namespace tovalo::runtime {
class Span;
}

namespace tovalo::services::device_link_client::relay::relay_rpc_response {

inline constexpr std::int32_t kRelayInternalErrorCode = -32603;
inline constexpr std::int32_t kRelayValidationErrorCode = -32004;

// The error a mobile client may see: without its data when the data holds a
// snake_case key (logged as "RPC error data contains snake_case key at {}
// (method={})").
std::optional<remote_api::RpcError> sanitized_relay_rpc_error(const core::types::RpcRequestPayload& payload,
                                                              std::optional<remote_api::RpcError> error);

// Queues `message` within `bound`. Past the bound the transport is reported
// failed ("control response admission timed out after {} seconds"); a closed
// queue is logged ("Failed to send relay {} response: {}"). `label` names the
// kind of response in those lines.
platform::async::Task<void> send_relay_rpc_response(ws_sender::DeviceLinkControlSender sender,
                                                    core::types::DeviceLinkMessage message, std::string label,
                                                    platform::async::Duration bound);

// {clientId, id, result null, error, isFinal true} with the span's trace context.
platform::async::Task<void> send_relay_rpc_error_response(remote_api::RpcError error,
                                                          ws_sender::DeviceLinkControlSender sender,
                                                          std::string client_id, std::string request_id,
                                                          std::string label, const runtime::Span& span,
                                                          platform::async::Duration bound);

// The same with -32603 and `message`.
platform::async::Task<void> send_relay_rpc_error(ws_sender::DeviceLinkControlSender sender, std::string client_id,
                                                 std::string request_id, std::string label, std::string message,
                                                 const runtime::Span& span, platform::async::Duration bound);

// -32004 "RPC response contains snake_case keys" for the dispatcher's
// correlation id, in place of a result that holds such a key.
platform::async::Task<void> send_relay_rpc_validation_error(ws_sender::DeviceLinkControlSender sender,
                                                            const core::types::RpcRequestPayload& payload,
                                                            std::string correlation_id, const runtime::Span& span,
                                                            platform::async::Duration bound);

// The dispatcher's response as the final answer, or the validation error
// when its result holds a snake_case key (logged as "RPC response contains
// snake_case key at {} (method={})").
platform::async::Task<void> send_validated_relay_rpc_response(ws_sender::DeviceLinkControlSender sender,
                                                              const core::types::RpcRequestPayload& payload,
                                                              remote_api::RpcResponse response,
                                                              const runtime::Span& span,
                                                              platform::async::Duration bound);

} // namespace tovalo::services::device_link_client::relay::relay_rpc_response
