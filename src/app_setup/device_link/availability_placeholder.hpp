// Stands in for the device link's availability supervisor until the device
// link start-up is built: starts nothing.
#pragma once

#include "app_setup/device_link/availability.hpp"

namespace tovalo::app_setup::device_link {

class PlaceholderAvailabilitySupervisor final : public AvailabilitySupervisor {
public:
    void start_availability_supervisor(std::shared_ptr<platform::shell::AppHandle> app) override;
};

} // namespace tovalo::app_setup::device_link
