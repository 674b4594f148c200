#include "app_setup/api_clients/api_clients.hpp"

#include "api_clients/server_proxy_slot.hpp"
#include "app_setup/device_link/connection.hpp"
#include "auth/token_manager.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::app_setup::api_clients {

namespace {
constexpr std::string_view kLogTarget = "app::app_setup::api_clients";

template <class T>
std::shared_ptr<T> registered(const platform::shell::AppHandle& app, std::string_view name) {
    auto value = app.try_state<T>();
    // Registered at program start before any caller can run: a programming error.
    if (!value)
        error::must_failed(name.data(), AppError::internal_error(fmt::format("{} not managed in application state", name)));
    return value;
}
} // namespace

Result<std::shared_ptr<tovalo::api_clients::ServerProxyClient>> build_server_proxy_client(
    const std::shared_ptr<platform::shell::AppHandle>& app, const std::string& server_url,
    std::shared_ptr<auth::TokenManager> token_manager) {
    auto http = TRY(tovalo::api_clients::create_http_client());
    auto client = std::make_shared<tovalo::api_clients::ServerProxyClient>(server_url, std::move(http), app,
                                                                           std::move(token_manager));
    LOG_INFO(kLogTarget, "Server proxy client initialized with server URL and client binding");
    return client;
}

platform::async::Task<Result<void>> reinitialize_api_clients(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string server_url) {
    LOG_INFO(kLogTarget, "Reinitializing API clients with server URL: {}", server_url);
    auto tokens = registered<auth::TokenManager>(*app, "TokenManager");
    auto slot = registered<tovalo::api_clients::ServerProxyClientSlot>(*app, "ServerProxyClientSlot");
    auto client = build_server_proxy_client(app, server_url, tokens);
    if (!client) co_return Err(std::move(client.error()));
    slot->set(std::move(*client));
    LOG_INFO(kLogTarget, "Server proxy client reinitialized and registered in app state.");
    co_await device_link::restart_after_api_clients_reinitialized(std::move(app), std::move(tokens));
    co_return Result<void>{};
}

} // namespace tovalo::app_setup::api_clients
