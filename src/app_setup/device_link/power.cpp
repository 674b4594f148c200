/*
 * Reads the remote-access setting through the registered settings repository, moving the
 * synchronous database read to the blocking pool so that the awaiting coroutine does not hold up
 * its executor.
 */
#include "app_setup/device_link/power.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::app_setup::device_link {

namespace {

Result<bool> read_remote_access(const std::shared_ptr<db_utils::SettingsRepository>& settings) {
    auto device = TRY(settings->get_device_settings());
    return device.allow_remote_access;
}

platform::async::Task<Result<bool>> read_on_blocking_pool(std::shared_ptr<db_utils::SettingsRepository> settings) {
    // The closure takes over the shared pointer, which keeps the repository alive until the read
    // has ended.
    return platform::async::spawn_blocking([settings = std::move(settings)] { return read_remote_access(settings); });
}

} // namespace

platform::async::Task<Result<bool>> mobile_access_is_enabled(std::shared_ptr<platform::shell::AppHandle> app) {
    auto settings = app->try_state<db_utils::SettingsRepository>();
    // A missing repository is an error and not "off", so callers do not switch the keep-awake
    // control off by mistake.
    if (!settings) co_return Err(AppError::internal_error("SettingsRepository not managed in application state"));
    auto allowed = co_await read_on_blocking_pool(std::move(settings));
    co_return allowed;
}

} // namespace tovalo::app_setup::device_link
