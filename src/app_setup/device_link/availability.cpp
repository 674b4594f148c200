#include "app_setup/device_link/availability.hpp"

#include "app_setup/device_link/availability_placeholder.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::app_setup::device_link {

AvailabilitySupervisor::~AvailabilitySupervisor() = default;

void start_availability_supervisor(std::shared_ptr<platform::shell::AppHandle> app) {
    if (auto supervisor = app->try_state<AvailabilitySupervisor>()) {
        supervisor->start_availability_supervisor(std::move(app));
        return;
    }
    PlaceholderAvailabilitySupervisor placeholder;
    placeholder.start_availability_supervisor(std::move(app));
}

} // namespace tovalo::app_setup::device_link
