/*
 * Connects application events and timers to detached tasks on one runtime. Listeners hold the
 * application handle weakly and do little themselves, while the polling and clean-up tasks own
 * what they work on for as long as they run. Failures of the connection or the clean-up end in the
 * log, since nobody awaits these tasks. Tests can replace the runtime, the connection step and the
 * clean-up step.
 */
#include "setup_handlers/event_listeners.hpp"

#include "app_setup/device_link/connection.hpp"
#include "auth/attempt_cleanup.hpp"
#include "auth/token_manager.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/auth0_state_store.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace tovalo::setup_handlers::event_listeners {
namespace {

constexpr std::string_view kLogTarget = "app::setup_handlers::event_listeners";

using ConnectFn = std::function<platform::async::Task<Result<void>>(std::shared_ptr<platform::shell::AppHandle>)>;
using CleanupFn = std::function<Result<void>(runtime::Auth0StateStore&)>;

// The result is never empty, so the tasks can call it without a check.
ConnectFn connect_or_default(ConnectFn fn) {
    if (fn) return fn;
    return [](std::shared_ptr<platform::shell::AppHandle> app) {
        return app_setup::device_link::initialize_connection(std::move(app));
    };
}

platform::async::Runtime& runtime_of(const Neighbours& n) {
    return platform::async::Runtime::or_global(n.runtime);
}

// Coroutines take their inputs as parameters: captures of a coroutine lambda dangle.
platform::async::Task<void> restart_after_refresh(std::shared_ptr<platform::shell::AppHandle> app, ConnectFn connect) {
    auto started = co_await connect(std::move(app));
    if (!started) {
        LOG_ERROR(kLogTarget, "Failed to restart DeviceLinkClient after token refresh: {}", started.error().debug_string());
    }
}

// False covers both a token manager that is not registered yet and one that yields no token, so
// the poll simply goes on in either case.
platform::async::Task<bool> token_present(const std::shared_ptr<platform::shell::AppHandle>& app) {
    auto tokens = app->try_state<auth::TokenManager>();
    if (!tokens) co_return false;
    auto token = co_await tokens->get();
    co_return token.has_value();
}

// The token is checked before the first sleep, so a user who is already signed in waits for no
// period. The task holds the handle strongly while it polls. The connection is tried once: a
// failure is logged and does not resume the polling.
platform::async::Task<void> poll_for_token(std::shared_ptr<platform::shell::AppHandle> app, ConnectFn connect) {
    for (;;) {
        const bool present = co_await token_present(app);
        if (present) break;
        co_await platform::async::sleep(kTokenPollPeriod);
    }
    auto started = co_await connect(std::move(app));
    if (!started) LOG_ERROR(kLogTarget, "DeviceLinkClient error: {}", started.error().debug_string());
}

// A failed pass is only logged; the next one comes after the same pause as a successful one. The
// pause starts when a pass ends, so the time a pass takes adds to the interval.
platform::async::Task<void> cleanup_loop(std::shared_ptr<runtime::Auth0StateStore> store, CleanupFn cleanup) {
    for (;;) {
        if (auto cleaned = cleanup(*store); cleaned) {
            LOG_DEBUG(kLogTarget, "Successfully cleaned up old auth attempts");
        } else {
            LOG_WARN(kLogTarget, "Failed to cleanup old auth attempts: {}", cleaned.error().to_string());
        }
        co_await platform::async::sleep(kAttemptCleanupPeriod);
    }
}

} // namespace

void register_listeners(const std::shared_ptr<platform::shell::AppHandle>& app, Neighbours neighbours) {
    // The listeners belong to the handle, so a strong capture would let the handle keep itself
    // alive. Each event locks the weak pointer and does nothing once the application is gone.
    std::weak_ptr<platform::shell::AppHandle> weak = app;
    app->listen("terminate-connections", [weak](std::string_view) {
        auto app = weak.lock();
        if (!app) return;
        // Only the interface and the tray hear of it; the link itself keeps running.
        (void)app->emit("device-link-status", nlohmann::json{{"status", "disconnected"}, {"reason", "terminated"}});
    });
    // The listener keeps this as a plain pointer, so the runtime has to outlive the registration.
    auto* rt = &runtime_of(neighbours);
    app->listen("auth-token-refreshed", [weak, rt, connect = connect_or_default(std::move(neighbours.initialize_connection))](
                                            std::string_view) {
        auto app = weak.lock();
        if (!app) return;
        LOG_INFO(kLogTarget, "Auth token refreshed, restarting DeviceLinkClient");
        // `connect` is copied into each task, not moved, because the listener must still have it
        // for the next refresh. Spawning lets the event callback return without waiting for the
        // connection.
        platform::async::spawn(*rt, restart_after_refresh(std::move(app), connect));
    });
}

void start_device_link_after_auth(std::shared_ptr<platform::shell::AppHandle> app, Neighbours neighbours) {
    auto& rt = runtime_of(neighbours);
    platform::async::spawn(rt, poll_for_token(std::move(app), connect_or_default(std::move(neighbours.initialize_connection))));
}

void start_auth0_cleanup_loop(std::shared_ptr<runtime::Auth0StateStore> store, Neighbours neighbours) {
    // The default is wrapped in a lambda so that both branches have the type CleanupFn.
    CleanupFn cleanup = neighbours.cleanup_old_attempts
                            ? std::move(neighbours.cleanup_old_attempts)
                            : CleanupFn([](runtime::Auth0StateStore& s) { return auth::cleanup_old_attempts(s); });
    platform::async::spawn(runtime_of(neighbours), cleanup_loop(std::move(store), std::move(cleanup)));
}

} // namespace tovalo::setup_handlers::event_listeners
