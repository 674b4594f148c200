#include "services/device_link_client/relay_client.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/client_placeholder.hpp"

#include <limits>

namespace tovalo::services::device_link_client {

namespace {
constexpr std::string_view kShutdownLogTarget = "app::services::device_link_client::lifecycle::client_shutdown";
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

// Until the relay sender exists there is no control queue to close and no
// relay request to end: detaching the transport is all a disconnect does.
platform::async::Task<std::uint64_t> RelayDeviceLinkClient::disconnect_transport() {
    const auto detached = stop_and_detach_transport();
    co_return detached.stop_generation;
}

platform::async::Task<void> RelayDeviceLinkClient::shutdown() {
    LOG_INFO(kShutdownLogTarget, "Shutting down DeviceLinkClient");
    LOG_INFO(kShutdownLogTarget, "Disconnecting DeviceLinkClient transport");
    (void)co_await disconnect_transport();
}

platform::async::Task<Result<void>> RelayDeviceLinkClient::revoke_remote_access_and_shutdown() {
    LOG_INFO(kShutdownLogTarget, "Revoking remote access and shutting down DeviceLinkClient");
    (void)co_await disconnect_transport();
    co_return Err(placeholder::unavailable());
}

std::shared_ptr<DeviceLinkClient> RelayDeviceLinkClientFactory::create(std::shared_ptr<platform::shell::AppHandle> app,
                                                                      std::string server_url) {
    return std::make_shared<RelayDeviceLinkClient>(std::move(app), std::move(server_url));
}

platform::async::Task<Result<void>> RelayDeviceLinkClientFactory::start(std::string server_url,
                                                                        std::shared_ptr<platform::shell::AppHandle> app,
                                                                        std::uint64_t transport_generation) {
    auto result = co_await placeholder::start_connection_loop(std::move(server_url), std::move(app),
                                                              transport_generation);
    co_return result;
}

} // namespace tovalo::services::device_link_client
