// Keeping the app token fresh. The refresh service is found in the
// application handle's shared state; until the sign-in code registers it
// there, `refresh_with_dedup` and `ensure_fresh_token` answer with
// NOT_IMPLEMENTED "Token refresh is not available yet.".
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::auth {

class TokenRefresh {
public:
    virtual ~TokenRefresh();

    // A new app token from the product server under one process-wide lock
    // (callers arriving during a refresh share it), stored in the
    // TokenManager, the sign-in session persisted, "auth-token-refreshed"
    // emitted; an AppError when the refresh is refused or cannot be made.
    virtual platform::async::Task<Result<void>> refresh_with_dedup(std::shared_ptr<platform::shell::AppHandle> app) = 0;
    // Refreshes when a token is held and its expiry cannot be read or lies at
    // most `threshold` ahead; returns the refresh's failure.
    virtual platform::async::Task<Result<void>> ensure_fresh_token(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::chrono::seconds threshold) = 0;
};

platform::async::Task<Result<void>> refresh_with_dedup(std::shared_ptr<platform::shell::AppHandle> app);
platform::async::Task<Result<void>> ensure_fresh_token(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::chrono::seconds threshold);

} // namespace tovalo::auth
