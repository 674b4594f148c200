// Reactions that live for the whole run: the device link follows the app
// token, the tray's disconnect entry reports the link as terminated, and old
// sign-in attempts are expired.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::runtime {
class Auth0StateStore;
}

namespace tovalo::setup_handlers::event_listeners {

inline constexpr std::chrono::seconds kTokenPollPeriod{5};
inline constexpr std::chrono::seconds kAttemptCleanupPeriod{300};

// Seams for tests; unset members use the program's own.
struct Neighbours {
    platform::async::Runtime* runtime = nullptr;
    std::function<platform::async::Task<Result<void>>(std::shared_ptr<platform::shell::AppHandle>)> initialize_connection;
    std::function<Result<void>(runtime::Auth0StateStore&)> cleanup_old_attempts;
};

// "terminate-connections" and "auth-token-refreshed". Call once.
void register_listeners(const std::shared_ptr<platform::shell::AppHandle>& app, Neighbours neighbours = {});

// Polls for the app token every kTokenPollPeriod and starts the device link
// once, when it first appears. Returns at once.
void start_device_link_after_auth(std::shared_ptr<platform::shell::AppHandle> app, Neighbours neighbours = {});

// Expires old sign-in attempts at once, then every kAttemptCleanupPeriod.
// Returns at once; the loop ends with the runtime.
void start_auth0_cleanup_loop(std::shared_ptr<runtime::Auth0StateStore> store, Neighbours neighbours = {});

} // namespace tovalo::setup_handlers::event_listeners
