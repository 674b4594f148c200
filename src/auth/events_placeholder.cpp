// Stands in until the token refresh announces its outcome.
#include "auth/startup_session.hpp"

#include "platform/log/log.hpp"

namespace tovalo::auth {

void emit_auth_token_refreshed(const platform::shell::AppHandle&, std::string_view) {
    LOG_DEBUG("app::auth::events", "The token refresh announcement is not available yet.");
}

} // namespace tovalo::auth
