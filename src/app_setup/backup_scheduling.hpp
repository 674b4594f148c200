// The backup loop: the delayed start of the backup service, kept out of the
// start-up path, then its scheduler. The exit stops it for good.
#pragma once

#include "app_setup/background_services/backup.hpp"

#include <chrono>
#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::app_setup {

inline constexpr std::chrono::seconds kBackupStartDelay{12};

// Starts one task that, 12 seconds later on the runtime's clock, initializes
// the backup service, logs how that went and then runs its scheduler;
// returns at once. Once the program is leaving (runtime/program_leaving.hpp),
// starts nothing (logged), whoever asks.
void schedule_backup_service(std::shared_ptr<platform::shell::AppHandle> app,
                             background_services::BackupStartOptions options = {});

// The exit's stop, once the leaving is recorded: the tasks scheduled before
// (a delay, a start, a scheduler) are ended; returns once they have.
platform::async::Task<void> stop_backup_loop_for_exit(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::app_setup
