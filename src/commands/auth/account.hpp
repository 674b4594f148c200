// Who the signed-in user is, and signing out: the user comes from the product
// server's account endpoint (with a token freshness check first and one
// refresh-and-retry after a refused token); sign-out tells the server, stops
// the device link, forgets the device identity and the stored session, and
// opens the identity provider's logout page so that its session ends too.
#pragma once

#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::ipc {
class CommandRegistry;
}
namespace tovalo::platform::shell {
class AppHandle;
class Shell;
}
namespace tovalo::runtime {
struct FrontendUser;
}

namespace tovalo::commands::auth::auth0 {

// Each fetch of the user, the waits for the client and the lock included.
inline constexpr std::chrono::seconds kUserInfoTimeout{10};
// The product server's sign-out call; sign-out goes on without it.
inline constexpr std::chrono::seconds kServerLogoutTimeout{3};

// One request through the client in the server proxy slot; an empty slot is
// INITIALIZATION_ERROR "Server proxy client not available".
platform::async::Task<Result<runtime::FrontendUser>> fetch_user_info_via_server_proxy(
    std::shared_ptr<platform::shell::AppHandle> app);
// The fetch under kUserInfoTimeout on the runtime's clock; past it
// NETWORK_ERROR "Timeout fetching user info from server".
platform::async::Task<Result<runtime::FrontendUser>> get_user_info_with_timeout(
    std::shared_ptr<platform::shell::AppHandle> app);
// Token made fresh (300 s margin), fetched; after AUTH_ERROR,
// ACCESS_DENIED_ERROR or UNAUTHORIZED one refresh and one more fetch.
platform::async::Task<Result<runtime::FrontendUser>> get_user_info_with_app_jwt(
    std::shared_ptr<platform::shell::AppHandle> app);

// AUTH_ERROR, ACCESS_DENIED_ERROR or UNAUTHORIZED: the server refused the
// token (a refresh may help; after one, the session is over).
bool is_token_refusal(const AppError& error);

// "{server without trailing /}/auth/auth0/logged-out".
std::string auth0_logged_out_url(std::string_view server_url);
// "https://{tenant}/v2/logout?client_id={id}&returnTo={logged-out address,
// every byte but letters, digits and -._~ percent-encoded}".
std::string auth0_logout_url(std::string_view server_url);
// Hands the address to the desktop's browser; a failure is only logged.
void open_auth0_logout_page(platform::shell::Shell& shell, std::string_view url);

// No arguments: the user record.
platform::async::Task<ipc::IpcAnswer> get_user_info_with_app_jwt_command(ipc::CommandContext ctx);
// No arguments: null once signed out.
platform::async::Task<ipc::IpcAnswer> logout_auth0(ipc::CommandContext ctx);

void register_account_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::auth::auth0
