// The product server client's credentials: the app token it hands out and the
// headers every authenticated request carries.
#include "api_clients/server_proxy_slot.hpp"

#include "auth/auth_session.hpp"
#include "auth/header_utils.hpp"
#include "auth/token_manager.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/app_state.hpp"

#include <fmt/format.h>

namespace tovalo::api_clients {

namespace {
constexpr std::string_view kServerProxyAuthLogTarget = "app::api_clients::server_proxy_client";
} // namespace

platform::async::Task<Result<std::string>> ServerProxyClient::get_auth_token(
    std::shared_ptr<platform::shell::AppHandle> app) const {
    std::optional<std::string> token;
    {
        // Held from the region check until the token is read, so no sign-in,
        // sign-out, refresh or server change runs between the two.
        auto guard = co_await auth::auth_session::mutation_lock().lock();
        auto state = app ? app->try_state<runtime::AppState>() : nullptr;
        const auto selected = state ? state->get_server_url() : std::nullopt;
        if (!selected || *selected != base_url_)
            co_return Err(AppError::conflict("Server region changed. Retry the request."));
        if (token_manager_) token = co_await token_manager_->get();
    }
    if (!token) {
        LOG_DEBUG(kServerProxyAuthLogTarget, "No auth token found in TokenManager");
        co_return Err(AppError::auth_error("Authentication token not found. Please re-authenticate."));
    }
    LOG_DEBUG(kServerProxyAuthLogTarget, "Using auth token from TokenManager");
    co_return std::move(*token);
}

Result<void> ServerProxyClient::with_auth_headers(platform::net::HttpRequest& request, std::string_view token) const {
    request.secret_header("Authorization", fmt::format("Bearer {}", token));
    auto app = app_.lock();
    if (!app) return Err(AppError::internal_error("The application is shutting down"));
    return auth::header_utils::apply_device_binding_headers(request, *app);
}

} // namespace tovalo::api_clients
