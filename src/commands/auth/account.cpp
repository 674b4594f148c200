/*
 * Fetches the signed-in user's record through the server proxy client and carries out sign-out.
 * The fetch is layered: a single request, the same request under a time limit, then a wrapper that
 * freshens the token first and retries once after a token refusal. Sign-out runs under the session
 * mutation lock that the login commands also take, and its order matters: the server call needs
 * the token and device identity that later steps erase. Failures of the server call, of clearing
 * the device identity and of opening the browser are logged and do not stop the sign-out.
 */
#include "commands/auth/account.hpp"

#include "api_clients/server_proxy_slot.hpp"
#include "auth/auth_session.hpp"
#include "auth/constants.hpp"
#include "auth/device_id_manager.hpp"
#include "auth/device_link/session_persistence.hpp"
#include "auth/token_manager.hpp"
#include "auth/token_refresh.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/shell.hpp"
#include "runtime/app_state.hpp"
#include "runtime/auth0_state_store.hpp"
#include "runtime/user_records.hpp"
#include "services/device_link_client/client.hpp"

#include <fmt/format.h>

namespace tovalo::commands::auth::auth0 {

namespace {

constexpr std::string_view kAccountCommandsLogTarget = "app::commands::auth::auth0";
constexpr std::chrono::seconds kUserInfoFreshnessMargin{300};
using AccountAppPtr = std::shared_ptr<platform::shell::AppHandle>;

// RFC 3986 unreserved bytes stay; every other byte becomes "%XX".
std::string percent_encode_all_but_unreserved(std::string_view text) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte from 0x80 up could turn negative and
        // index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // '/' is 0x2F: the high half gives '2' and the low half 'F', hence "%2F".
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

// The product server hears of the sign-out; whatever it answers, sign-out goes on.
platform::async::Task<void> notify_server_of_logout(std::shared_ptr<runtime::AppState> state, std::string url,
                                                    std::string token, std::string device_id) {
    auto request = platform::net::HttpRequest::post(std::move(url));
    request.secret_header("Authorization", fmt::format("Bearer {}", token));
    request.header("x-device-id", std::move(device_id));
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kServerLogoutTimeout);
    // The request's own limit frees the transfer; this one bounds the wait
    // for it on the runtime's clock.
    auto sent = co_await platform::async::timeout(kServerLogoutTimeout, state->http_client()->send_async(std::move(request)));
    // Three layers are unwrapped in turn: the wait ran out, the transfer failed, or the server
    // answered with a non-success status. Each ends in a log line, and the caller gets no result
    // to check.
    if (!sent) {
        LOG_WARN(kAccountCommandsLogTarget, "Failed to call server logout endpoint: {}",
                 fmt::format("no answer within {} seconds", kServerLogoutTimeout.count()));
    } else if (!*sent) {
        LOG_WARN(kAccountCommandsLogTarget, "Failed to call server logout endpoint: {}", sent->error().detail());
    } else if (!(*sent)->is_success()) {
        LOG_WARN(kAccountCommandsLogTarget, "Server logout endpoint returned non-success status: {}",
                 platform::net::status_text((*sent)->status));
    } else {
        LOG_INFO(kAccountCommandsLogTarget, "Successfully called server logout endpoint");
    }
}

} // namespace

platform::async::Task<Result<runtime::FrontendUser>> fetch_user_info_via_server_proxy(AccountAppPtr app) {
    std::shared_ptr<api_clients::ServerProxyClient> client;
    // The local pointer keeps this client alive through the await below, even if the slot is given
    // another one meanwhile.
    if (auto slot = app->try_state<api_clients::ServerProxyClientSlot>()) client = slot->get();
    if (!client) {
        LOG_WARN(kAccountCommandsLogTarget, "ServerProxyClient not available");
        co_return Err(AppError::initialization_error("Server proxy client not available"));
    }
    auto user = co_await client->get_user_info(std::move(app));
    co_return user;
}

platform::async::Task<Result<runtime::FrontendUser>> get_user_info_with_timeout(AccountAppPtr app) {
    auto fetched = co_await platform::async::timeout(kUserInfoTimeout, fetch_user_info_via_server_proxy(std::move(app)));
    if (!fetched) {
        LOG_ERROR(kAccountCommandsLogTarget, "Timeout fetching user info from server");
        co_return Err(AppError::network_error("Timeout fetching user info from server"));
    }
    co_return std::move(*fetched);
}

platform::async::Task<Result<runtime::FrontendUser>> get_user_info_with_app_jwt(AccountAppPtr app) {
    LOG_INFO(kAccountCommandsLogTarget, "Getting user info via server proxy");
    auto fresh = co_await tovalo::auth::ensure_fresh_token(app, kUserInfoFreshnessMargin);
    if (!fresh) co_return Err(std::move(fresh).error());
    auto first = co_await get_user_info_with_timeout(app);
    // Success and errors other than a token refusal return at once. A timeout is a network error,
    // so it is not retried.
    if (first || !is_token_refusal(first.error())) co_return first;
    // The freshness check has already passed, so asking it again could hand back the same refused
    // token; this asks for a refresh outright.
    auto refreshed = co_await tovalo::auth::refresh_with_dedup(app);
    if (!refreshed) co_return Err(std::move(refreshed).error());
    // The second result is returned whatever it is, which caps a call at two fetches, each with
    // its own ten-second limit.
    auto second = co_await get_user_info_with_timeout(std::move(app));
    co_return second;
}

bool is_token_refusal(const AppError& error) {
    const auto code = error.code();
    return code == "AUTH_ERROR" || code == "ACCESS_DENIED_ERROR" || code == "UNAUTHORIZED";
}

std::string auth0_logged_out_url(std::string_view server_url) {
    return fmt::format("{}/auth/auth0/logged-out", tovalo::auth::server_base(server_url));
}

// The return address is a whole URL inside a query value, so its ':' and '/' are encoded too:
// "a:/b" would become "a%3A%2Fb".
std::string auth0_logout_url(std::string_view server_url) {
    const auto settings = tovalo::auth::constants::auth0_settings();
    return fmt::format("{}?client_id={}&returnTo={}",
                       tovalo::auth::constants::auth0_url(settings.tenant_domain, "/v2/logout"), settings.client_id,
                       percent_encode_all_but_unreserved(auth0_logged_out_url(server_url)));
}

void open_auth0_logout_page(platform::shell::Shell& shell, std::string_view url) {
    auto opened = shell.open_url_with_default_application(url);
    if (!opened) {
        LOG_WARN(kAccountCommandsLogTarget, "Local logout completed, but the Auth0 logout page could not be opened: {}",
                 opened.error().to_string());
    }
}

platform::async::Task<ipc::IpcAnswer> get_user_info_with_app_jwt_command(ipc::CommandContext ctx) {
    auto user = co_await get_user_info_with_app_jwt(ctx.shell);
    if (!user) co_return ipc::answer_serializable(std::move(user).error());
    co_return ipc::IpcAnswer::resolved_raw(runtime::to_json_text(*user));
}

platform::async::Task<ipc::IpcAnswer> logout_auth0(ipc::CommandContext ctx) {
    auto state = ctx.shell->try_state<runtime::AppState>();
    if (!state) co_return ipc::answer_serializable(AppError::internal_error("AppState not managed in application state"));
    auto tokens = ctx.shell->try_state<tovalo::auth::TokenManager>();
    if (!tokens) {
        co_return ipc::answer_serializable(AppError::internal_error("TokenManager not managed in application state"));
    }
    // Held across the awaits below, so a login cannot store its session between two steps of the
    // sign-out.
    auto guard = co_await tovalo::auth::auth_session::mutation_lock().lock();
    // Pending login attempts go first; exchange_and_commit rechecks its attempt under this same
    // lock before it persists a session.
    state->auth0_state_store()->clear();

    auto token = co_await tokens->get();
    // Without a token there is no session to report, so the server call is skipped and no device
    // identity is made for it.
    if (token) {
        const auto server_url = state->get_server_url();
        if (!server_url) co_return ipc::answer_serializable(AppError::no_server_region());
        auto device_id = tovalo::auth::device_id_manager::get_or_create(*ctx.shell);
        if (!device_id) co_return ipc::answer_serializable(std::move(device_id).error());
        co_await notify_server_of_logout(
            state, fmt::format("{}/api/auth/logout", tovalo::auth::server_base(*server_url)), *token, *device_id);
    }

    // The link is shut down before the device identity and the saved session are erased, so it is
    // not left running without them.
    if (auto link = ctx.shell->try_state<services::device_link_client::DeviceLinkClient>()) {
        LOG_INFO(kAccountCommandsLogTarget, "Logging out: shutting down DeviceLinkClient");
        co_await link->shutdown();
    }
    if (auto cleared = tovalo::auth::device_id_manager::clear(*ctx.shell); !cleared) {
        LOG_WARN(kAccountCommandsLogTarget, "Failed to clear device ID on logout: {}", cleared.error().to_string());
    }
    tovalo::auth::device_link::session_persistence::clear_session(*ctx.shell);
    auto session_cleared = co_await tovalo::auth::auth_session::clear_session(ctx.shell, tokens);
    // Unlike the device identity, a session that could not be cleared makes the command answer
    // with an error, and the logout page is not opened.
    if (!session_cleared) co_return ipc::answer_serializable(std::move(session_cleared).error());

    // Read afresh because the read above is confined to the branch with a token; this one supplies
    // the return address of the logout page.
    const auto server_url = state->get_server_url();
    if (!server_url) co_return ipc::answer_serializable(AppError::no_server_region());
    open_auth0_logout_page(*ctx.shell, auth0_logout_url(*server_url));
    LOG_INFO(kAccountCommandsLogTarget, "Auth0 logout initiated");
    guard.reset();
    co_return ipc::answer_null();
}

// Both bodies wait on the network, so they are registered as spawned.
void register_account_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("get_user_info_with_app_jwt", ipc::SpawnedBody(get_user_info_with_app_jwt_command)));
    MUST(registry.set("logout_auth0", ipc::SpawnedBody(logout_auth0)));
}

} // namespace tovalo::commands::auth::auth0
