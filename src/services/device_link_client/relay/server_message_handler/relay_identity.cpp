#include "services/device_link_client/relay/server_message_handler/relay_identity.hpp"

#include "auth/auth_session.hpp"
#include "auth/token_manager.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/core/types.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::services::device_link_client::relay::server_message_handler::relay_identity {

namespace {

using remote_api::RpcError;

constexpr const char* kAuthStateUnavailable = "Desktop auth state is unavailable for relay RPC";
constexpr const char* kAuthenticatedUserRequired = "Desktop authenticated user is required for relay RPC";

std::unexpected<RpcError> identity_error(std::string message) {
    return std::unexpected(RpcError{kRelayIdentityErrorCode, std::move(message), std::nullopt});
}

} // namespace

std::optional<std::string> trim_non_empty(std::string_view text) {
    const auto trimmed = utils::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::expected<std::string, RpcError> required_relay_source_client_id(std::string_view client_id) {
    auto trimmed = trim_non_empty(client_id);
    if (!trimmed) return identity_error("Relay RPC source client identity is required");
    return std::move(*trimmed);
}

platform::async::Task<std::expected<std::string, RpcError>> local_authenticated_user_id(
    std::shared_ptr<platform::shell::AppHandle> app) {
    auto tokens = app->try_state<auth::TokenManager>();
    if (!tokens) co_return identity_error(kAuthStateUnavailable);
    // The token manager bounds its own wait and logs when it runs out.
    if (!co_await tokens->get()) co_return identity_error(kAuthenticatedUserRequired);
    auto session = auth::auth_session::read_persisted_session(*app);
    if (!session) {
        co_return identity_error(fmt::format("Could not resolve authenticated desktop account for relay RPC: {}",
                                             session.error().to_string()));
    }
    if (!*session || !(*session)->user) co_return identity_error(kAuthenticatedUserRequired);
    auto user_id = trim_non_empty((*session)->user->id);
    if (!user_id) co_return identity_error(kAuthenticatedUserRequired);
    co_return std::move(*user_id);
}

std::expected<std::string, RpcError> relay_bound_user_id(std::string_view desktop_user_id,
                                                         const std::optional<std::string>& requested) {
    if (requested) {
        if (const auto named = trim_non_empty(*requested); named && *named != desktop_user_id) {
            return identity_error("Relay RPC user does not match the authenticated desktop account");
        }
    }
    return std::string(desktop_user_id);
}

platform::async::Task<std::expected<remote_api::UserContext, RpcError>> relay_rpc_user_context(
    std::shared_ptr<platform::shell::AppHandle> app, const core::types::RpcRequestPayload& payload) {
    auto device_id = required_relay_source_client_id(payload.client_id);
    if (!device_id) co_return std::unexpected(std::move(device_id.error()));
    auto desktop_user = co_await local_authenticated_user_id(std::move(app));
    if (!desktop_user) co_return std::unexpected(std::move(desktop_user.error()));
    auto user_id = relay_bound_user_id(*desktop_user, payload.user_id);
    if (!user_id) co_return std::unexpected(std::move(user_id.error()));
    co_return remote_api::UserContext{std::move(*user_id), std::move(*device_id), {"rpc"}};
}

} // namespace tovalo::services::device_link_client::relay::server_message_handler::relay_identity
