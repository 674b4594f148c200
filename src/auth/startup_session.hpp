// The stored sign-in at start-up: the session marker, and the restore of the
// app token from the secret store into the TokenManager.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::auth {

// Restores the stored token into the TokenManager only when the sign-in
// session file exists. Never fails: a failure is logged and the program goes
// on signed out. Whether a token was restored.
platform::async::Task<bool> load_persisted_token_or_continue(std::shared_ptr<platform::shell::AppHandle> app);

inline constexpr std::string_view kAuthTokenRefreshedEvent = "auth-token-refreshed";

// "auth-token-refreshed" (null) to the windows and the in-process listeners;
// a failure to emit is a warning "<context>: <error>".
void emit_auth_token_refreshed(platform::shell::AppHandle& app, std::string_view context);

} // namespace tovalo::auth
