#include "services/device_link_client/lifecycle/remote_access.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::services::device_link_client::lifecycle {

namespace {

std::optional<bool> read_blocking(const db_utils::SettingsRepository& settings) {
    auto device = settings.get_device_settings();
    if (!device) return std::nullopt;
    return device->allow_remote_access;
}

// A plain function: the lambda's captures live in spawn_blocking's own frame.
platform::async::Task<std::optional<bool>> read_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings) {
    return platform::async::spawn_blocking([settings = std::move(settings)] { return read_blocking(*settings); });
}

} // namespace

platform::async::Task<std::optional<bool>> read_remote_access_setting(const platform::shell::AppHandle& app) {
    auto settings = app.try_state<db_utils::SettingsRepository>();
    if (!settings) co_return std::nullopt;
    co_return co_await read_on_pool(std::move(settings));
}

} // namespace tovalo::services::device_link_client::lifecycle
