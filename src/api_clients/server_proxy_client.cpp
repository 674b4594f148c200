/*
 * Sends authenticated GET requests to the product server and hands out the client that the shared
 * slot holds. fetch_default_system_prompt builds the URL and passes it to
 * authenticated_get_with_retry, which takes a token from authenticate, sends the request and
 * repeats it at most once after a 401. Failures travel up as an AppError inside the Result, while
 * an HTTP status other than that first 401 comes back as an ordinary response for the caller to
 * judge. A token has to be refreshed before it is read, because the refresh and the read are
 * separate steps.
 */
#include "api_clients/server_proxy_slot.hpp"

#include "api_clients/server_proxy_request_headers.hpp"

#include "auth/device_binding.hpp"
#include "auth/token_refresh.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"
#include "runtime/user_records.hpp"

#include <fmt/format.h>

namespace tovalo::api_clients {

namespace {

constexpr std::string_view kServerProxyClientLogTarget = "app::api_clients::server_proxy";
// A token with at most this much life left is refreshed before it is used.
constexpr std::chrono::seconds kProactiveRefreshThreshold{300};
constexpr std::chrono::seconds kFactoryRequestTimeout{1800};
constexpr std::chrono::seconds kFactoryConnectTimeout{600};
constexpr std::chrono::seconds kFactoryTcpKeepaliveIdle{120};

} // namespace

ServerProxyClient::ServerProxyClient(std::string base_url, std::shared_ptr<platform::net::HttpClient> http_client,
                                     std::weak_ptr<platform::shell::AppHandle> app,
                                     std::shared_ptr<auth::TokenManager> token_manager)
    : base_url_(std::move(base_url)), http_client_(std::move(http_client)), app_(std::move(app)),
      token_manager_(std::move(token_manager)) {}

ServerProxyClient::~ServerProxyClient() = default;

Result<std::shared_ptr<platform::net::HttpClient>> create_http_client() {
    platform::net::HttpClient::Options options;
    options.request_timeout = kFactoryRequestTimeout;
    options.connect_timeout = kFactoryConnectTimeout;
    auto client = platform::net::HttpClient::create_with_keepalive(options, kFactoryTcpKeepaliveIdle);
    if (!client) {
        LOG_ERROR(kServerProxyClientLogTarget, "Failed to create HTTP client: {}", client.error().detail());
        // The detail goes to the log only; callers get a fixed text.
        return Err(AppError::internal_error("Failed to create HTTP client"));
    }
    return std::move(*client);
}

Result<std::shared_ptr<ServerProxyClient>> get_server_proxy_client(const platform::shell::AppHandle& app) {
    auto slot = app.try_state<ServerProxyClientSlot>();
    if (!slot) return Err(AppError::internal_error("ServerProxyClient RwLock not managed in application state"));
    // This is a copy of the shared pointer, so the client stays alive for the caller even when set
    // puts another one into the slot a moment later.
    auto client = slot->get();
    if (!client)
        return Err(AppError::initialization_error("API client not initialized. Please select a server region and log in."));
    return client;
}

platform::async::Task<Result<std::string>> ServerProxyClient::authenticate(
    std::shared_ptr<platform::shell::AppHandle> app) const {
    // A failed refresh ends the request here, even if the current token still has some life left.
    // The token is read only afterwards, so that a refreshed one is picked up.
    auto fresh = co_await auth::ensure_fresh_token(app, kProactiveRefreshThreshold);
    if (!fresh) co_return Err(std::move(fresh.error()));
    auto token = co_await get_auth_token(std::move(app));
    co_return token;
}

// Builds a new request on each call. The retry depends on this, since the first request has been
// moved into send_async and can't be sent again.
Result<platform::net::HttpRequest> ServerProxyClient::authenticated_get(const std::string& url,
                                                                       std::string_view token) const {
    auto request = platform::net::HttpRequest::get(url);
    TRY(with_auth_headers(request, token));
    request.header("HTTP-Referer", std::string(kProductWebsite)).header("X-Title", std::string(kProductTitle));
    return request;
}

// Both parameters are taken by value because a coroutine can outlive the caller's variables, and
// url is needed again for the retry after several awaits.
platform::async::Task<Result<platform::net::HttpResponse>> ServerProxyClient::authenticated_get_with_retry(
    std::shared_ptr<platform::shell::AppHandle> app, std::string url) const {
    auto token = co_await authenticate(app);
    if (!token) co_return Err(std::move(token.error()));
    auto request = authenticated_get(url, *token);
    if (!request) co_return Err(std::move(request.error()));
    auto response = co_await http_client_->send_async(std::move(*request));
    if (!response) co_return Err(AppError::http_error(fmt::format("Request failed: {}", response.error().detail())));
    // Everything but a 401 goes back as a success of the transport, a 404 or 500 included.
    if (response->status != 401) co_return response;

    const std::string body = platform::text::from_utf8_lossy(response->body);
    // A binding mismatch ends the call before any refresh, with the server's body in the error
    // text.
    if (auth::contains_device_binding_mismatch(body))
        co_return Err(AppError::auth_error(fmt::format("Device binding mismatch: {}", body)));
    auto refreshed = co_await auth::refresh_with_dedup(app);
    if (!refreshed) co_return Err(std::move(refreshed.error()));
    // Reads the token directly and not through authenticate, since the refresh has just been done.
    auto new_token = co_await get_auth_token(app);
    if (!new_token) co_return Err(std::move(new_token.error()));
    auto retry = authenticated_get(url, *new_token);
    if (!retry) co_return Err(std::move(retry.error()));
    auto second = co_await http_client_->send_async(std::move(*retry));
    if (!second)
        co_return Err(AppError::http_error(fmt::format("Request failed after retry: {}", second.error().detail())));
    // The second answer is final whatever its status: 401, refresh, 401 again returns that second
    // 401 to the caller instead of looping.
    co_return second;
}

platform::async::Task<Result<std::optional<runtime::DefaultSystemPrompt>>> ServerProxyClient::fetch_default_system_prompt(
    std::shared_ptr<platform::shell::AppHandle> app, std::string task_type) const {
    LOG_INFO(kServerProxyClientLogTarget, "Fetching default system prompt for task type '{}' from server", task_type);
    // The base is joined as it stands, so it must not end in a slash, or the path would begin with
    // two.
    std::string url = fmt::format("{}/api/system-prompts/defaults/{}", base_url_, task_type);
    auto response = co_await authenticated_get_with_retry(std::move(app), std::move(url));
    if (!response) co_return Err(std::move(response.error()));

    const long status = response->status;
    // Must come before the general error path: a 404 means that the task type has no default,
    // which is a success with an empty optional.
    if (status == 404) {
        LOG_INFO(kServerProxyClientLogTarget, "No default system prompt found for task type '{}'", task_type);
        co_return std::optional<runtime::DefaultSystemPrompt>();
    }
    if (response->is_success()) {
        // A success status with an unreadable body is an error, not an empty result, so callers
        // can tell it from a task type without a default.
        auto prompt = runtime::read_default_system_prompt_text(response->body);
        if (!prompt)
            co_return Err(AppError::server_proxy_error(
                fmt::format("Failed to parse default system prompt response: {}", prompt.error().detail())));
        LOG_INFO(kServerProxyClientLogTarget, "Successfully fetched default system prompt for task type '{}'", task_type);
        co_return std::optional<runtime::DefaultSystemPrompt>(std::move(*prompt));
    }
    const std::string body = platform::text::from_utf8_lossy(response->body);
    LOG_ERROR(kServerProxyClientLogTarget, "Server default system prompt API error: {} - {}", platform::net::status_text(status), body);
    co_return Err(map_server_proxy_error(status, body));
}

} // namespace tovalo::api_clients
