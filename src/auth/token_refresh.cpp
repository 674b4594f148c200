#include "auth/token_refresh.hpp"

#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::auth {

namespace {
AppError refresh_unavailable() { return AppError::not_implemented("Token refresh is not available yet."); }
} // namespace

TokenRefresh::~TokenRefresh() = default;

platform::async::Task<Result<void>> refresh_with_dedup(std::shared_ptr<platform::shell::AppHandle> app) {
    auto service = app->try_state<TokenRefresh>();
    if (!service) co_return Err(refresh_unavailable());
    auto refreshed = co_await service->refresh_with_dedup(std::move(app));
    co_return refreshed;
}

platform::async::Task<Result<void>> ensure_fresh_token(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::chrono::seconds threshold) {
    auto service = app->try_state<TokenRefresh>();
    if (!service) co_return Err(refresh_unavailable());
    auto fresh = co_await service->ensure_fresh_token(std::move(app), threshold);
    co_return fresh;
}

} // namespace tovalo::auth
