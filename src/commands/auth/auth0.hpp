// The browser sign-in through Auth0, driven by the page: start an attempt
// (the sign-in address and a polling id), poll it until the product server
// reports the browser part finished (then exchange the code with PKCE, hand
// the Auth0 tokens to the product server and store the session), or cancel it.
#pragma once

#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::auth::auth0 {

// The token request has no limit of its own in the flow's design; a hung
// request would keep the claimed attempt "pending" until its clean-up.
inline constexpr std::chrono::seconds kTokenExchangeTimeout{30};

struct Auth0Tokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
};

// The authorization-code grant with PKCE at the tenant's "/oauth/token".
platform::async::Task<Result<Auth0Tokens>> exchange_authorization_code(std::string code, std::string pkce_verifier,
                                                                       std::string server_url);

// {"providerHint": text or null}: [sign-in address, polling id].
platform::async::Task<ipc::IpcAnswer> start_auth0_login_flow(ipc::CommandContext ctx);
// {"pollingId": text}: {"status": "pending" | "signedIn" (with "user") | "ended"}.
platform::async::Task<ipc::IpcAnswer> check_auth_status_and_exchange_token(ipc::CommandContext ctx);
// {"pollingId": text}: null.
platform::async::Task<ipc::IpcAnswer> cancel_auth0_login_flow(ipc::CommandContext ctx);

void register_auth0_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::auth::auth0
