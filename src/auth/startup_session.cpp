#include "auth/startup_session.hpp"

#include "auth/auth_session.hpp"
#include "auth/token_manager.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::auth {

namespace {

constexpr std::string_view kLogTarget = "app::auth::startup_session";

platform::async::Task<Result<bool>> restore(std::shared_ptr<platform::shell::AppHandle> app) {
    const bool marker = CO_TRY(auth_session::has_persisted_session_marker(*app));
    if (!marker) {
        LOG_INFO(kLogTarget, "No persisted auth session marker found; skipping startup keyring restore");
        co_return false;
    }
    auto tokens = app->try_state<TokenManager>();
    if (!tokens) co_return Err(AppError::internal_error("TokenManager not managed in application state"));
    auto loaded = co_await tokens->init();
    if (!loaded) co_return Err(std::move(loaded).error());
    auto token = co_await tokens->get();
    if (token) {
        LOG_INFO(kLogTarget, "Restored persisted auth token from keyring");
        co_return true;
    }
    LOG_INFO(kLogTarget, "No persisted auth token found in keyring");
    co_return false;
}

} // namespace

platform::async::Task<bool> load_persisted_token_or_continue(std::shared_ptr<platform::shell::AppHandle> app) {
    auto restored = co_await restore(std::move(app));
    if (restored) co_return *restored;
    LOG_ERROR(kLogTarget, "TokenManager initialization failed: {}", restored.error().to_string());
    LOG_WARN(kLogTarget, "Continuing without persisted token; user can authenticate through the UI");
    co_return false;
}

} // namespace tovalo::auth
