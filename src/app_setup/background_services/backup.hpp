// The backup service at start-up: built over the registered pool, its
// start-up routine run, registered as shared state and, when enabled, its
// scheduler started.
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

platform::async::Task<Result<void>> initialize_backup_service(std::shared_ptr<platform::shell::AppHandle> app,
                                                              BackupStartOptions options = {});

// The scheduler task's body.
platform::async::Task<void> start_backup_scheduler_if_enabled(std::shared_ptr<const services::backup::BackupService> service,
                                                              platform::async::Runtime* runtime = nullptr);

} // namespace tovalo::app_setup::background_services
