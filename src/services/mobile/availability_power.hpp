// The keep-awake control for remote access. On Linux the platform assertion
// holds nothing: enabling only logs, disabling does nothing. Both may be called
// any number of times in any order.
#pragma once

#include <mutex>

namespace tovalo::services::mobile {

class MobileAvailabilityPower {
public:
    void enable_for_remote_access();
    void disable_for_remote_access();

private:
    // Guards the platform assertion; on Linux there is none to guard, but
    // callers still serialise through it as on the other platforms.
    std::mutex mutex_;
};

} // namespace tovalo::services::mobile
