#include "services/device_link_client/client.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/client_placeholder.hpp"

namespace tovalo::services::device_link_client {

namespace {
constexpr std::string_view kLogTarget = "app::services::device_link_client";

std::shared_ptr<DeviceLinkClientFactory> factory(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<DeviceLinkClientFactory>()) return registered;
    static const auto placeholder = std::make_shared<PlaceholderDeviceLinkClientFactory>();
    return placeholder;
}
} // namespace

DeviceLinkClientFactory::~DeviceLinkClientFactory() = default;

std::shared_ptr<DeviceLinkClient> new_device_link_client(std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::string server_url) {
    auto f = factory(*app);
    return f->create(std::move(app), std::move(server_url));
}

platform::async::Task<Result<void>> start_device_link_client(std::string server_url,
                                                             std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::uint64_t transport_generation) {
    auto f = factory(*app);
    auto result = co_await f->start(std::move(server_url), std::move(app), transport_generation);
    co_return result;
}

void PlaceholderDeviceLinkClient::set_server_url(std::string server_url) {
    std::lock_guard lock(mutex_);
    if (server_url_ == server_url) return;
    LOG_INFO(kLogTarget, "Updating DeviceLinkClient server URL to {}", server_url);
    server_url_ = std::move(server_url);
}

std::string PlaceholderDeviceLinkClient::server_url() const {
    std::lock_guard lock(mutex_);
    return server_url_;
}

platform::async::Task<std::uint64_t> PlaceholderDeviceLinkClient::disconnect_transport() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = ++transport_generation_;
    }
    co_return generation;
}

platform::async::Task<void> PlaceholderDeviceLinkClient::shutdown() {
    LOG_INFO(kLogTarget, "Shutting down DeviceLinkClient");
    LOG_INFO(kLogTarget, "Disconnecting DeviceLinkClient transport");
    (void)co_await disconnect_transport();
}

Result<void> PlaceholderDeviceLinkClient::admit_event_with_transport_recovery(std::string_view, const nlohmann::json&,
                                                                            bool) {
    return Err(AppError::not_implemented("The device link client is not available yet."));
}

platform::async::Task<Result<void>> PlaceholderDeviceLinkClient::revoke_remote_access_and_shutdown() {
    LOG_INFO(kLogTarget, "Revoking remote access and shutting down DeviceLinkClient");
    (void)co_await disconnect_transport();
    co_return Err(AppError::not_implemented("The device link client is not available yet."));
}

std::shared_ptr<DeviceLinkClient> PlaceholderDeviceLinkClientFactory::create(std::shared_ptr<platform::shell::AppHandle>,
                                                                            std::string server_url) {
    return std::make_shared<PlaceholderDeviceLinkClient>(std::move(server_url));
}

platform::async::Task<Result<void>> PlaceholderDeviceLinkClientFactory::start(
    std::string server_url, std::shared_ptr<platform::shell::AppHandle> app, std::uint64_t) {
    LOG_INFO(kLogTarget, "Starting device link client for server: {}", server_url);
    auto client = app->try_state<DeviceLinkClient>();
    if (!client)
        co_return Err(AppError::internal_error("DeviceLinkClient state must be initialized before starting its transport"));
    client->set_server_url(std::move(server_url));
    co_return Err(AppError::not_implemented("The device link client is not available yet."));
}

} // namespace tovalo::services::device_link_client
