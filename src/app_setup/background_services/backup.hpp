// The backup service at start-up: built over the registered pool, its
// start-up routine run and registered as shared state; the caller runs its
// scheduler (backup_scheduling.hpp), whose task the exit's stop ends.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/backup/service.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::app_setup::background_services {

struct BackupStartOptions {
    // The built-in configuration unless a test sets another.
    services::backup::BackupConfig config;
    // Runs the work and the scheduler, and gives their clock (null: the shared runtime).
    platform::async::Runtime* runtime = nullptr;
};

// The registered service.
platform::async::Task<Result<std::shared_ptr<const services::backup::BackupService>>> initialize_backup_service(
    std::shared_ptr<platform::shell::AppHandle> app, BackupStartOptions options = {});

// The scheduler's body: returns at once while the service is disabled, else never.
platform::async::Task<void> start_backup_scheduler_if_enabled(std::shared_ptr<const services::backup::BackupService> service,
                                                              platform::async::Runtime* runtime = nullptr);

} // namespace tovalo::app_setup::background_services
