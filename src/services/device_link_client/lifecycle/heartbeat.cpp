#include "services/device_link_client/lifecycle/heartbeat.hpp"

#include "platform/async/cancellation.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/lifecycle/remote_access.hpp"
#include "services/device_link_client/lifecycle/transport/connection_status.hpp"
#include "services/device_link_client/relay_client.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::services::device_link_client::lifecycle::heartbeat {

namespace {

constexpr std::string_view kHeartbeatLogTarget = "app::services::device_link_client::lifecycle::heartbeat";

using relay::ws_sender::DeviceLinkControlSender;

core::types::DeviceLinkMessage heartbeat_message() {
    core::types::HeartbeatPayload online;
    online.status = "online";
    return core::types::message::Heartbeat{std::move(online)};
}

long long whole_seconds(platform::async::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

platform::async::Task<void> run_heartbeat(std::shared_ptr<RelayDeviceLinkClient> client,
                                          std::shared_ptr<platform::shell::AppHandle> app,
                                          DeviceLinkControlSender control_sender, std::uint64_t generation) {
    const auto interval = client->timings().heartbeat_interval;
    const auto silence = client->timings().heartbeat_silence;
    auto clock = co_await platform::async::current_clock();
    // Ticks that fell due while the task was busy come one after another.
    auto next_tick = clock->monotonic_now();
    for (;;) {
        co_await platform::async::sleep_until(next_tick);
        next_tick += interval;

        if (client->transport_generation_is_stale(generation, silence)) {
            LOG_WARN(kHeartbeatLogTarget, "Device link transport received no inbound traffic for {} seconds; reconnecting",
                     whole_seconds(silence));
            co_return;
        }
        // Unknown (no database yet, a failed read) counts as allowed.
        if (const auto allowed = co_await read_remote_access_setting(*app); allowed && !*allowed) {
            LOG_INFO(kHeartbeatLogTarget, "Remote access disabled, emitting device-link-status: disabled");
            const nlohmann::json status{{"message", "Remote access has been disabled in settings."},
                                        {"status", "disabled"}};
            if (auto emitted = app->emit(transport::connection_status::kDeviceLinkStatusEvent, status); !emitted) {
                LOG_WARN(kHeartbeatLogTarget, "Failed to emit disabled device-link-status: {}",
                         emitted.error().to_string());
            }
            co_return;
        }
        // Refused, the queue has reported the failure itself, which ends the sender too.
        if (!control_sender.try_send(heartbeat_message())) {
            LOG_DEBUG(kHeartbeatLogTarget, "Heartbeat channel closed, terminating heartbeat task");
            co_return;
        }
    }
}

platform::async::Task<void> heartbeat_task(std::shared_ptr<RelayDeviceLinkClient> client,
                                           std::shared_ptr<platform::shell::AppHandle> app,
                                           DeviceLinkControlSender control_sender, std::uint64_t generation) {
    try {
        co_await run_heartbeat(std::move(client), std::move(app), std::move(control_sender), generation);
    } catch (const std::exception& e) {
        if (platform::async::is_cancellation(e)) throw;
        // Ends as a refused heartbeat would: the connection loop sees the task end.
        LOG_ERROR(kHeartbeatLogTarget, "Heartbeat task failed: {}", e.what());
    } catch (...) {
        LOG_ERROR(kHeartbeatLogTarget, "Heartbeat task failed with an unknown exception");
    }
}

} // namespace

platform::async::TaskHandle<> spawn_heartbeat_task(std::shared_ptr<RelayDeviceLinkClient> client,
                                                 std::shared_ptr<platform::shell::AppHandle> app,
                                                 DeviceLinkControlSender control_sender, std::uint64_t generation) {
    auto& runtime = client->runtime();
    return platform::async::spawn_with_handle(
        runtime, heartbeat_task(std::move(client), std::move(app), std::move(control_sender), generation));
}

} // namespace tovalo::services::device_link_client::lifecycle::heartbeat
