/*
 * Looks up the tray host registered as shared state with the application handle, and turns its
 * absence into a shell error.
 */
#include "platform/shell/tray.hpp"

#include "platform/shell/app_handle.hpp"

namespace tovalo::platform::shell {

TrayIcon::~TrayIcon() = default;
TrayHost::~TrayHost() = default;

Result<std::shared_ptr<TrayHost>> tray_host_of(const AppHandle& app) {
    auto host = app.try_state<TrayHost>();
    if (!host) return Err(AppError::shell_error("this desktop shell has no system tray"));
    return host;
}

} // namespace tovalo::platform::shell
