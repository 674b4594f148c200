/*
 * Drops the handle on return, so it keeps no hold on the application and leaves only a debug line
 * behind.
 */
#include "app_setup/device_link/availability_placeholder.hpp"

#include "platform/log/log.hpp"

namespace tovalo::app_setup::device_link {

void PlaceholderAvailabilitySupervisor::start_availability_supervisor(std::shared_ptr<platform::shell::AppHandle> app) {
    (void)app;
    LOG_DEBUG("app::app_setup::device_link", "The device link availability supervisor is not available yet; nothing started");
}

} // namespace tovalo::app_setup::device_link
