/*
 * Both calls take the same mutex, so they run one at a time; the log line is written while it is
 * held, and no state changes.
 */
#include "services/mobile/availability_power.hpp"

#include "platform/log/log.hpp"

namespace tovalo::services::mobile {

namespace {
constexpr std::string_view kLogTarget = "app::services::mobile::availability_power";
}

void MobileAvailabilityPower::enable_for_remote_access() {
    std::lock_guard lock(mutex_);
    LOG_INFO(kLogTarget, "Mobile availability power assertion enabled");
}

void MobileAvailabilityPower::disable_for_remote_access() {
    std::lock_guard lock(mutex_);
}

} // namespace tovalo::services::mobile
