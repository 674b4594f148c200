// Stands in until sign-in attempts carry their creation time: nothing to expire yet.
#include "auth/attempt_cleanup.hpp"

#include "platform/log/log.hpp"

namespace tovalo::auth {

Result<void> cleanup_old_attempts(Auth0StateStore&) {
    LOG_DEBUG("app::auth", "Sign-in attempt expiry is not available yet.");
    return {};
}

} // namespace tovalo::auth
