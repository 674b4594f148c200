// Who a relay request speaks for. The relay names the mobile client that sent
// it and, optionally, the user that client believes is signed in here; the
// desktop serves a request only as its own signed-in user, and only when the
// two agree. Every refusal is an RpcError -32001 addressed back to the client.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/types.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::services::device_link_client::core::types {
struct RpcRequestPayload;
}

namespace tovalo::services::device_link_client::relay::server_message_handler::relay_identity {

inline constexpr std::int32_t kRelayIdentityErrorCode = -32001;

// Trimmed of white space; none when nothing is left.
std::optional<std::string> trim_non_empty(std::string_view text);

// The trimmed client id; "Relay RPC source client identity is required" when
// it is blank.
std::expected<std::string, remote_api::RpcError> required_relay_source_client_id(std::string_view client_id);

// The signed-in desktop user's trimmed id. "Desktop auth state is unavailable
// for relay RPC" without a token manager; "Desktop authenticated user is
// required for relay RPC" without a token (none within the token manager's
// own bound included), without a stored session, a user in it or a non-blank
// id; "Could not resolve authenticated desktop account for relay RPC: {}"
// when the stored session cannot be read.
platform::async::Task<std::expected<std::string, remote_api::RpcError>> local_authenticated_user_id(
    std::shared_ptr<platform::shell::AppHandle> app);

// The desktop user, when `requested` is absent, blank, or equal to it once
// trimmed (byte for byte); else "Relay RPC user does not match the
// authenticated desktop account".
std::expected<std::string, remote_api::RpcError> relay_bound_user_id(std::string_view desktop_user_id,
                                                                     const std::optional<std::string>& requested);

// The three checks together: {desktop user, trimmed client id, ["rpc"]}.
platform::async::Task<std::expected<remote_api::UserContext, remote_api::RpcError>> relay_rpc_user_context(
    std::shared_ptr<platform::shell::AppHandle> app, const core::types::RpcRequestPayload& payload);

} // namespace tovalo::services::device_link_client::relay::server_message_handler::relay_identity
