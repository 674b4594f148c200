// Expiry of pending sign-in attempts.
#pragma once

#include "error/app_error.hpp"

namespace tovalo::runtime {
class Auth0StateStore;
}

namespace tovalo::auth {

inline constexpr int kAttemptMaxAgeSeconds = 1800;

// Removes the attempts older than kAttemptMaxAgeSeconds.
Result<void> cleanup_old_attempts(runtime::Auth0StateStore& store);

} // namespace tovalo::auth
