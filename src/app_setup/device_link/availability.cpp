/*
 * Runs a detached loop that compares the remote-access setting with the state of the link and
 * corrects what differs. Each pass either switches the keep-awake control off, confirms a healthy
 * link, or hands over to initialize_connection, which makes its own decision again under the
 * restart lock. A failed pass is only logged, and the loop goes on.
 */
#include "app_setup/device_link/availability.hpp"

#include "app_setup/device_link/connection.hpp"
#include "app_setup/device_link/power.hpp"
#include "app_setup/device_link/task_state.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/client.hpp"
#include "services/mobile/availability_power.hpp"

namespace tovalo::app_setup::device_link {

namespace async = platform::async;

namespace {

constexpr std::string_view kLogTarget = "app::app_setup::device_link::availability";

async::Task<void> supervise(std::weak_ptr<platform::shell::AppHandle> weak) {
    for (;;) {
        {
            // The strong reference lives only inside this block, so the sleep below never holds
            // the application.
            auto app = weak.lock();
            if (!app) co_return;
            auto pass = co_await repair_mobile_availability(std::move(app));
            if (!pass) LOG_WARN(kLogTarget, "DeviceLinkClient availability supervisor failed: {}", pass.error().to_string());
        }
        // The pause starts after the pass: one that takes 5 seconds puts the next 65 seconds after
        // its own start.
        co_await async::sleep(kSupervisorPeriod);
    }
}

} // namespace

void start_availability_supervisor(const std::shared_ptr<platform::shell::AppHandle>& app) {
    auto state = device_link_task_state(*app);
    bool expected = false;
    // Of two callers racing here, one turns false into true and spawns; the other's exchange fails
    // and it returns.
    if (!state->supervisor_running.compare_exchange_strong(expected, true)) return;
    // Weak: the supervisor must not keep the application alive.
    async::spawn(supervise(app));
}

async::Task<Result<void>> repair_mobile_availability(std::shared_ptr<platform::shell::AppHandle> app) {
    auto enabled = co_await mobile_access_is_enabled(app);
    if (!enabled) co_return Err(std::move(enabled).error());
    auto power = app->try_state<services::mobile::MobileAvailabilityPower>();
    if (!*enabled) {
        if (power) power->disable_for_remote_access();
        co_return Result<void>{};
    }
    auto client = app->try_state<services::device_link_client::DeviceLinkClient>();
    if (client && client->is_connected()) {
        if (!client->transport_is_stale(kStaleTransportLimit)) {
            // Repeated on each healthy pass, because initialize_connection, which also switches it
            // on, is not reached from here.
            if (power) power->enable_for_remote_access();
            co_return Result<void>{};
        }
        LOG_WARN(kLogTarget, "DeviceLinkClient transport is stale; forcing restart max_idle_ms={}",
                 kStaleTransportLimit.count());
    }
    auto started = co_await initialize_connection(std::move(app));
    co_return started;
}

} // namespace tovalo::app_setup::device_link
