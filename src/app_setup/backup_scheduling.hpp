// The delayed start of the backup service, kept out of the start-up path.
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
// the backup service and logs how that went; returns at once.
void schedule_backup_service(std::shared_ptr<platform::shell::AppHandle> app,
                             background_services::BackupStartOptions options = {});

} // namespace tovalo::app_setup
