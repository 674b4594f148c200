// Stand-ins for the product server client's authentication and error mapping
// until the server proxy API is built: each answers that it is not available.
#include "api_clients/server_proxy_slot.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::api_clients {

namespace {
constexpr std::string_view kServerProxyPlaceholdersLogTarget = "app::api_clients::server_proxy";
AppError unavailable() { return AppError::not_implemented("The product server client is not available yet."); }
} // namespace

platform::async::Task<Result<std::string>> ServerProxyClient::get_auth_token(
    std::shared_ptr<platform::shell::AppHandle>) const {
    co_return Err(unavailable());
}

Result<void> ServerProxyClient::with_auth_headers(platform::net::HttpRequest&, std::string_view) const {
    return Err(unavailable());
}

AppError map_server_proxy_error(long status, std::string_view body) {
    LOG_DEBUG(kServerProxyPlaceholdersLogTarget, "Mapping server proxy error: status={}, response={}", platform::net::status_text(status), body);
    return unavailable();
}

} // namespace tovalo::api_clients
