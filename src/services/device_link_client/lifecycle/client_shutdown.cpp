#include "services/device_link_client/relay_client.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/lifecycle/remote_access.hpp"
#include "services/device_link_client/lifecycle/transport/connection_loop.hpp"
#include "services/device_link_client/lifecycle/transport/device_registration.hpp"
#include "services/device_link_client/relay/outbound_events.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace tovalo::services::device_link_client {

namespace {
constexpr std::string_view kShutdownLogTarget = "app::services::device_link_client::lifecycle::client_shutdown";

using core::connection_state::ConnectionPhaseKind;

// "5s", "250ms".
std::string short_duration(platform::async::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

AppError revocation_failed(std::string_view why) {
    return AppError::network_error(fmt::format("Failed to send remote-access revocation before shutdown: {}", why));
}

} // namespace

bool DeviceLinkTransportStop::is_requested() const { return signal_.borrow() != started_under_; }

platform::async::Task<void> DeviceLinkTransportStop::wait() {
    for (;;) {
        if (is_requested()) co_return;
        // Closed: the client, and with it the signal's sender, is gone.
        if (!co_await signal_.changed()) co_return;
    }
}

DeviceLinkTransportStop RelayDeviceLinkClient::transport_stop(std::uint64_t started_under) const {
    return DeviceLinkTransportStop(stop_signal_.subscribe(), started_under);
}

DetachedTransport RelayDeviceLinkClient::stop_and_detach_transport() {
    auto stop_generation = stop_generation_.fetch_add(1) + 1;
    if (stop_generation == 0) {
        stop_generation = std::numeric_limits<std::uint64_t>::max();
        stop_generation_.store(stop_generation);
    }
    // Stored whether or not a loop listens: a loop that subscribes later reads it.
    (void)stop_signal_.send(stop_generation);
    timeline_interest_->clear_all();

    std::optional<EventListener> listener;
    {
        std::lock_guard lock(event_listener_mutex_);
        listener.swap(event_listener_);
    }
    if (listener) {
        if (auto app = app_.lock()) app->unlisten(listener->listener_id);
    }

    DetachedTransport detached{stop_generation, std::nullopt};
    {
        std::lock_guard lock(connection_mutex_);
        detached.control_sender = connection_.control_sender;
        core::connection_state::disconnect_connection(connection_);
    }
    return detached;
}

platform::async::Task<void> DeviceLinkTransportTasks::abort_and_wait() {
    for (auto* task : {&sender, &receiver, &heartbeat}) {
        if (*task) task->abort();
    }
    for (auto* task : {&sender, &receiver, &heartbeat}) {
        if (!*task) continue;
        const auto handle = std::exchange(*task, platform::async::TaskHandle<>{});
        // How it ended (an error, a failure, the abort itself) changes nothing here.
        (void)co_await handle.join();
    }
}

platform::async::Task<void> RelayDeviceLinkClient::abort_relay_rpc_tasks() {
    std::vector<platform::async::TaskHandle<>> tasks;
    {
        std::lock_guard lock(relay_rpc_tasks_mutex_);
        tasks.swap(relay_rpc_tasks_);
    }
    for (const auto& task : tasks) task.abort();
    for (const auto& task : tasks) (void)co_await task.join();
}

platform::async::Task<void> RelayDeviceLinkClient::finish_relay_rpc_shutdown() {
    // Marked before the list is drained, so that a request tracked meanwhile is aborted too.
    relay_rpc_shutdown_.store(true);
    co_await abort_relay_rpc_tasks();
}

platform::async::Task<void> RelayDeviceLinkClient::clear_connection_state(std::uint64_t generation) {
    {
        std::lock_guard lock(connection_mutex_);
        // A newer transport took over: this teardown is too late to touch anything.
        if (!connection_.phase.carries(generation)) co_return;
        core::connection_state::disconnect_connection(connection_);
    }
    timeline_interest_->clear_all();
    relay_rpc_shutdown_.store(true);
    co_await abort_relay_rpc_tasks();

    std::optional<EventListener> listener;
    {
        std::lock_guard lock(event_listener_mutex_);
        if (event_listener_ && event_listener_->connection_generation == generation) listener.swap(event_listener_);
    }
    if (listener) {
        if (auto app = app_.lock()) app->unlisten(listener->listener_id);
    }
}

platform::async::Task<std::uint64_t> RelayDeviceLinkClient::disconnect_transport() {
    LOG_INFO(kShutdownLogTarget, "Disconnecting DeviceLinkClient transport");
    auto detached = stop_and_detach_transport();
    if (detached.control_sender) {
        const auto bound = timings_.control_admission;
        auto queued = co_await platform::async::timeout(
            bound, detached.control_sender->send(DeviceLinkControlSender::Message{core::types::message::Shutdown{}}));
        if (!queued) {
            LOG_WARN(kShutdownLogTarget, "Timed out sending DeviceLinkClient shutdown request after {}",
                     short_duration(bound));
        } else if (!*queued) {
            LOG_WARN(kShutdownLogTarget, "Failed to send DeviceLinkClient shutdown request: {}",
                     relay::ws_sender::to_string(queued->error()));
        }
        detached.control_sender.reset();
    }
    co_await finish_relay_rpc_shutdown();
    co_return detached.stop_generation;
}

platform::async::Task<void> RelayDeviceLinkClient::shutdown() {
    LOG_INFO(kShutdownLogTarget, "Shutting down DeviceLinkClient");
    (void)co_await disconnect_transport();
}

platform::async::Task<Result<void>> RelayDeviceLinkClient::revoke_remote_access_and_shutdown() {
    LOG_INFO(kShutdownLogTarget, "Revoking remote access and shutting down DeviceLinkClient");
    std::optional<DeviceLinkControlSender> sender;
    {
        std::lock_guard lock(connection_mutex_);
        if (connection_.phase.kind == ConnectionPhaseKind::Ready) sender = connection_.ready_control_sender;
    }
    if (!sender) {
        Result<void> not_sent =
            Err(AppError::network_error("Device link transport is not ready; remote-access revocation was not sent"));
        (void)co_await disconnect_transport();
        co_return not_sent;
    }

    const auto bound = timings_.control_admission;
    const auto revocation = relay::outbound_events::device_visibility_event(false);
    auto queued = co_await sender->send_timeout(DeviceLinkControlSender::Message{core::types::message::Event{revocation}}, bound);
    Result<void> result;
    if (!queued) {
        result = Err(revocation_failed(relay::ws_sender::to_string(queued.error())));
    } else if (!co_await platform::async::timeout(bound, sender->closed())) {
        // The sender ends right after it has written the revocation and the close frame.
        const auto why = relay::ws_sender::to_string(relay::ws_sender::ControlAdmissionError::TimedOut);
        sender->failure()->report(fmt::format("remote-access revocation send failed: {}", why));
        result = Err(revocation_failed(why));
    } else if (sender->failure()->failed()) {
        result = Err(revocation_failed(relay::ws_sender::to_string(relay::ws_sender::ControlAdmissionError::TransportFailed)));
    }
    (void)stop_and_detach_transport();
    sender.reset();
    co_await finish_relay_rpc_shutdown();
    co_return result;
}

platform::async::Task<Result<void>> RelayDeviceLinkClient::register_device(std::string device_id,
                                                                           std::string app_token) {
    auto app = app_.lock();
    if (!app) co_return Err(AppError::internal_error("The application is shutting down"));
    co_return co_await lifecycle::transport::device_registration::register_device(
        std::move(app), server_url(), std::move(device_id), std::move(app_token), timings_.registration);
}

platform::async::Task<bool> RelayDeviceLinkClient::is_device_visible() const {
    auto app = app_.lock();
    if (!app) co_return false;
    const auto allowed = co_await lifecycle::read_remote_access_setting(*app);
    co_return allowed.value_or(false);
}

std::shared_ptr<DeviceLinkClient> RelayDeviceLinkClientFactory::create(std::shared_ptr<platform::shell::AppHandle> app,
                                                                      std::string server_url) {
    RelayDeviceLinkClientOptions options;
    options.remote_dispatch = remote_dispatch_;
    return std::make_shared<RelayDeviceLinkClient>(std::move(app), std::move(server_url), std::move(options));
}

platform::async::Task<Result<void>> RelayDeviceLinkClientFactory::start(std::string server_url,
                                                                        std::shared_ptr<platform::shell::AppHandle> app,
                                                                        std::uint64_t transport_generation) {
    auto result = co_await lifecycle::transport::connection_loop::run_connection_loop(
        std::move(server_url), std::move(app), transport_generation);
    co_return result;
}

} // namespace tovalo::services::device_link_client
