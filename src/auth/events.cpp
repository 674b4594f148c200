#include "auth/startup_session.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"


namespace tovalo::auth {

void emit_auth_token_refreshed(platform::shell::AppHandle& app, std::string_view context) {
    if (auto emitted = app.emit_raw(kAuthTokenRefreshedEvent, "null"); !emitted) {
        LOG_WARN("app::auth::events", "{}: {}", context, emitted.error().to_string());
    }
}

} // namespace tovalo::auth
