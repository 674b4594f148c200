// The availability supervisor of the device link: once per process, started
// by the critical start-up phase, it repairs the link at once and then every
// 60 seconds: the keep-awake control follows the remote-access setting, and a
// link that is down or has a stale transport is started again.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::app_setup::device_link {

inline constexpr std::chrono::seconds kSupervisorPeriod{60};

// Starts the supervisor's task unless it was started before; returns at once.
// The task ends when the application handle is gone.
void start_availability_supervisor(const std::shared_ptr<platform::shell::AppHandle>& app);

// One supervisor pass.
platform::async::Task<Result<void>> repair_mobile_availability(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::app_setup::device_link
