// Stands in for the relay client until it is built: a client that holds a
// server URL and no connection; its start, event admission and revocation
// report themselves unavailable.
#pragma once

#include "services/device_link_client/client.hpp"

#include <mutex>

namespace tovalo::services::device_link_client {

class PlaceholderDeviceLinkClient final : public DeviceLinkClient {
public:
    explicit PlaceholderDeviceLinkClient(std::string server_url) : server_url_(std::move(server_url)) {}

    void set_server_url(std::string server_url) override;
    std::string server_url() const override;
    bool is_connected() const override { return false; }
    bool transport_is_stale(std::chrono::milliseconds) const override { return false; }
    platform::async::Task<std::uint64_t> disconnect_transport() override;
    platform::async::Task<void> shutdown() override;
    Result<void> admit_event_with_transport_recovery(std::string_view event_name, const nlohmann::json& payload,
                                                     bool include_control) override;
    platform::async::Task<Result<void>> revoke_remote_access_and_shutdown() override;

private:
    mutable std::mutex mutex_;
    std::string server_url_;
    std::uint64_t transport_generation_ = 0;
};

class PlaceholderDeviceLinkClientFactory final : public DeviceLinkClientFactory {
public:
    std::shared_ptr<DeviceLinkClient> create(std::shared_ptr<platform::shell::AppHandle> app,
                                             std::string server_url) override;
    platform::async::Task<Result<void>> start(std::string server_url, std::shared_ptr<platform::shell::AppHandle> app,
                                              std::uint64_t transport_generation) override;
};

} // namespace tovalo::services::device_link_client
