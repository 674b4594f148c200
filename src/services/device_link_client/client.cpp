#include "services/device_link_client/client.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/relay_client.hpp"

namespace tovalo::services::device_link_client {

namespace {

std::shared_ptr<DeviceLinkClientFactory> factory(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<DeviceLinkClientFactory>()) return registered;
    static const auto relay = std::make_shared<RelayDeviceLinkClientFactory>();
    return relay;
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

} // namespace tovalo::services::device_link_client
