// The product server client and its slot. The slot is shared state of the
// shell, empty at start and filled whenever a server URL is set. Readers take
// a copy of the current client and use it outside the lock, so a lock is
// never held across an await.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tovalo::platform::net {
class HttpClient;
struct HttpRequest;
struct HttpResponse;
} // namespace tovalo::platform::net
namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::runtime {
struct DefaultSystemPrompt;
struct FrontendUser;
}
namespace tovalo::auth {
class TokenManager;
}

namespace tovalo::api_clients {

// The product server client: its own copy of the server's base URL, the HTTP
// client of its requests, the application handle and the token holder.
class ServerProxyClient {
public:
    // The handle is held weakly: the client lives in the handle's shared state.
    ServerProxyClient(std::string base_url, std::shared_ptr<platform::net::HttpClient> http_client,
                      std::weak_ptr<platform::shell::AppHandle> app, std::shared_ptr<auth::TokenManager> token_manager);
    virtual ~ServerProxyClient();
    ServerProxyClient(const ServerProxyClient&) = delete;
    ServerProxyClient& operator=(const ServerProxyClient&) = delete;

    const std::string& base_url() const { return base_url_; }
    const std::shared_ptr<platform::net::HttpClient>& http_client() const { return http_client_; }
    const std::shared_ptr<auth::TokenManager>& token_manager() const { return token_manager_; }

    // The app token held by the TokenManager. AppError::Conflict "Server
    // region changed. Retry the request." when the server URL selected in
    // AppState is no longer this client's; AppError::AuthError
    // "Authentication token not found. Please re-authenticate." without a token.
    virtual platform::async::Task<Result<std::string>> get_auth_token(
        std::shared_ptr<platform::shell::AppHandle> app) const;
    // Adds "Authorization: Bearer {token}" (a credential, never logged) and
    // the binding headers "X-Device-ID" and "X-Token-Binding"; fails with the
    // device id store's error when the device id can be neither read nor made.
    virtual Result<void> with_auth_headers(platform::net::HttpRequest& request, std::string_view token) const;

    // GET "{base}/api/system-prompts/defaults/{task_type}": the default
    // template of the task type, nothing on a 404, or an AppError. Refreshes
    // a token about to expire first, and once more after a 401 that is not a
    // device binding failure, then asks again once.
    platform::async::Task<Result<std::optional<runtime::DefaultSystemPrompt>>> fetch_default_system_prompt(
        std::shared_ptr<platform::shell::AppHandle> app, std::string task_type) const;

    // GET "{base}/api/auth/userinfo": the signed-in user. One request, no
    // refresh: a 401 is AUTH_ERROR "Authentication required. Token may need
    // refresh." and the caller decides whether to refresh and ask again.
    platform::async::Task<Result<runtime::FrontendUser>> get_user_info(
        std::shared_ptr<platform::shell::AppHandle> app) const;

private:
    // A fresh token: refreshed first when it is about to expire.
    platform::async::Task<Result<std::string>> authenticate(std::shared_ptr<platform::shell::AppHandle> app) const;
    Result<platform::net::HttpRequest> authenticated_get(const std::string& url, std::string_view token) const;
    platform::async::Task<Result<platform::net::HttpResponse>> authenticated_get_with_retry(
        std::shared_ptr<platform::shell::AppHandle> app, std::string url) const;

    std::string base_url_;
    std::shared_ptr<platform::net::HttpClient> http_client_;
    std::weak_ptr<platform::shell::AppHandle> app_;
    std::shared_ptr<auth::TokenManager> token_manager_;
};

// An HTTP client with the factory's fixed settings (1800 s per request, 600 s
// to connect, TCP keep-alive after 120 s idle, no idle limit on pooled
// connections). Clients are built per command and tool call, so a failure is
// INTERNAL_ERROR "Failed to create HTTP client" rather than the program's end.
Result<std::shared_ptr<platform::net::HttpClient>> create_http_client();

class ServerProxyClientSlot {
public:
    std::shared_ptr<ServerProxyClient> get() const {
        std::shared_lock lock(mutex_);
        return client_;
    }
    void set(std::shared_ptr<ServerProxyClient> client) {
        std::unique_lock lock(mutex_);
        client_ = std::move(client);
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<ServerProxyClient> client_;
};

// The client in the registered slot. AppError::InternalError "ServerProxyClient
// RwLock not managed in application state" without a slot, and
// AppError::InitializationError "API client not initialized. Please select a
// server region and log in." while the slot is empty.
Result<std::shared_ptr<ServerProxyClient>> get_server_proxy_client(const platform::shell::AppHandle& app);

// The AppError that describes a failed product-server request from its
// status and body text: the server's error body {"code", "message",
// "error_type"} by its category, else the status alone; a prompt-too-long
// text wins over both. Never fails.
AppError map_server_proxy_error(long status, std::string_view body);

// TOKEN_LIMIT_EXCEEDED_ERROR when the text, lower-cased, names a prompt that
// is too long for the model; nothing otherwise.
std::optional<AppError> token_limit_error(std::string_view text);

} // namespace tovalo::api_clients
