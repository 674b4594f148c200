// Keeping the app token fresh: the product server exchanges a token it still
// accepts for a new one. `ensure_fresh_token` refreshes a token that expires
// within the margin (or whose expiry cannot be read); `refresh_with_dedup`
// runs one refresh at a time under REFRESH_LOCK (a caller arriving during a
// refresh waits, then refreshes in turn with the token current then);
// `refresh_app_jwt_via_server` is one refresh: snapshot, request, commit.
// A refresh answered 401 signs the desktop out.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <memory>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::auth {

#ifdef TOVALO_TEST_SEAMS
// A stand-in for the refresh, found in the application handle's shared state
// before the real one: tests of callers register a scripted refresh there.
// Only the test build has it.
class TokenRefresh {
public:
    virtual ~TokenRefresh();
    virtual platform::async::Task<Result<void>> refresh_with_dedup(std::shared_ptr<platform::shell::AppHandle> app) = 0;
    virtual platform::async::Task<Result<void>> ensure_fresh_token(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::chrono::seconds threshold) = 0;
};
#endif

inline constexpr std::chrono::milliseconds kRefreshRetryDelay{300};

// The server URL without its trailing "/" characters, to put a path after.
std::string_view server_base(std::string_view server_url);

platform::async::Task<Result<void>> refresh_with_dedup(std::shared_ptr<platform::shell::AppHandle> app);
platform::async::Task<Result<void>> ensure_fresh_token(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::chrono::seconds threshold);
// One refresh without REFRESH_LOCK (the IPC command's way).
platform::async::Task<Result<void>> refresh_app_jwt_via_server(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::auth
