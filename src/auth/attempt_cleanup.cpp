#include "auth/attempt_cleanup.hpp"

#include "runtime/auth0_state_store.hpp"

namespace tovalo::auth {

Result<void> cleanup_old_attempts(runtime::Auth0StateStore& store) {
    const auto now = store.now();
    const auto max_age = std::chrono::seconds(kAttemptMaxAgeSeconds);
    // An attempt dated ahead of the clock (the clock was set back) stays.
    store.retain([&](const std::string&, const runtime::Auth0LoginAttempt& attempt) { return now - attempt.created_at < max_age; });
    return {};
}

} // namespace tovalo::auth
