// The availability supervisor of the device link: started once per process
// by the critical start-up phase, after the keep-awake control follows the
// remote-access setting.
//
// The supervisor is found in the application handle's shared state; until it
// is registered there, a placeholder starts nothing and logs at debug level.
#pragma once

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::app_setup::device_link {

class AvailabilitySupervisor {
public:
    virtual ~AvailabilitySupervisor();

    // Starts the supervisor's background task once per process; returns at once.
    virtual void start_availability_supervisor(std::shared_ptr<platform::shell::AppHandle> app) = 0;
};

// Through the registered supervisor, else the placeholder.
void start_availability_supervisor(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::app_setup::device_link
