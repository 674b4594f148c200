// Stands in until the sign-in session is persisted: there is never a stored
// sign-in, so nothing is restored and nothing is announced.
#include "auth/startup_session.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

namespace tovalo::auth {

Result<bool> has_persisted_session_marker(const platform::shell::AppHandle&) {
    LOG_DEBUG("app::auth::startup_session", "The sign-in session marker is not available yet.");
    return false;
}

platform::async::Task<bool> load_persisted_token_or_continue(std::shared_ptr<platform::shell::AppHandle>) {
    LOG_DEBUG("app::auth::startup_session", "Restoring the stored sign-in is not available yet.");
    co_return false;
}

void emit_auth_token_refreshed(const platform::shell::AppHandle&, std::string_view) {
    LOG_DEBUG("app::auth::events", "The token refresh announcement is not available yet.");
}

} // namespace tovalo::auth
