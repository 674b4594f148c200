// The product server's account endpoint, as the server proxy client asks it.
#include "api_clients/server_proxy_slot.hpp"

#include "api_clients/server_proxy_request_headers.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"
#include "runtime/user_records.hpp"

#include <fmt/format.h>

namespace tovalo::api_clients {

namespace {
constexpr std::string_view kAccountLogTarget = "app::api_clients::server_proxy::account";
constexpr std::string_view kUserInfoEndpoint = "userinfo";
} // namespace

platform::async::Task<Result<runtime::FrontendUser>> ServerProxyClient::get_user_info(
    std::shared_ptr<platform::shell::AppHandle> app) const {
    LOG_INFO(kAccountLogTarget, "Fetching user info via server proxy");
    auto request = platform::net::HttpRequest::get(fmt::format("{}/api/auth/{}", base_url_, kUserInfoEndpoint));
    auto token = co_await get_auth_token(app);
    if (!token) co_return Err(std::move(token).error());
    auto bound = with_auth_headers(request, *token);
    if (!bound) co_return Err(std::move(bound).error());
    request.header("HTTP-Referer", std::string(kProductWebsite)).header("X-Title", std::string(kProductTitle));

    auto response = co_await http_client_->send_async(std::move(request));
    if (!response) co_return Err(AppError::http_error(response.error().detail()));
    if (response->is_success()) {
        auto user = runtime::read_frontend_user_text(response->body);
        if (!user) {
            co_return Err(AppError::server_proxy_error(
                fmt::format("Failed to parse user info response: {}", user.error().detail())));
        }
        LOG_INFO(kAccountLogTarget, "Successfully fetched user info for: {}", user->email);
        co_return std::move(*user);
    }
    const std::string body = platform::text::from_utf8_lossy(response->body);
    if (response->status == 401) {
        // Only a refresh answered 401 signs out; this caller may still refresh.
        LOG_WARN(kAccountLogTarget,
                 "Received 401 Unauthorized. Do NOT clear tokens here; callers must invoke refresh-and-retry. Token "
                 "clearing occurs only when refresh endpoint returns 401. Details: {}",
                 body);
        co_return Err(AppError::auth_error("Authentication required. Token may need refresh."));
    }
    co_return Err(map_server_proxy_error(response->status, body));
}

} // namespace tovalo::api_clients
