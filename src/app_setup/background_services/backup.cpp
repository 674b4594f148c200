/*
 * Builds the backup service from the application handle's data directory and database pool, and
 * runs its scheduler. The blocking start-up goes to the blocking pool, and the service is
 * registered with the handle only once that start-up has succeeded. The caller then hands the
 * returned service to the scheduler function, with the same runtime option as before.
 */
#include "app_setup/background_services/backup.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"

namespace tovalo::app_setup::background_services {

namespace async = platform::async;
using services::backup::BackupService;

namespace {

constexpr std::string_view kTarget = "app::app_setup::background_services";

// A plain function: g++ 12 frees the captures of a lambda written inside a
// coroutine body twice.
async::Task<Result<void>> initialize_on_pool(async::Runtime& rt, std::shared_ptr<const BackupService> service) {
    return async::spawn_blocking(rt, [service = std::move(service)] { return service->initialize(); });
}

} // namespace

async::Task<Result<std::shared_ptr<const BackupService>>> initialize_backup_service(
    std::shared_ptr<platform::shell::AppHandle> app, BackupStartOptions options) {
    // A null runtime resolves to the shared one here, so the start-up work and the service's clock
    // come from the same runtime.
    auto& rt = async::Runtime::or_global(options.runtime);
    LOG_INFO(kTarget, "Initializing backup service...");
    const auto data_dir = app->directories().local_data;
    if (data_dir.empty()) {
        co_return Err(AppError::initialization_error(
            "Failed to get app local data dir: the desktop shell names no local data directory"));
    }
    auto pool = app->try_state<platform::sql::Pool>();
    // The critical phase registered it long before; without it there is
    // nothing to back up.
    if (!pool) co_return Err(AppError::initialization_error("The database pool is not registered"));
    auto service = std::make_shared<BackupService>(data_dir, std::move(pool), options.config, rt.clock_ptr());
    // The call gets its own reference to the service; this one is still needed for the
    // registration and the result.
    auto initialized = co_await initialize_on_pool(rt, service);
    if (!initialized) co_return Err(std::move(initialized).error());
    app->manage<BackupService>(service);
    LOG_INFO(kTarget, "Backup service initialized and registered");
    co_return std::shared_ptr<const BackupService>(std::move(service));
}

async::Task<void> start_backup_scheduler_if_enabled(std::shared_ptr<const BackupService> service,
                                                    async::Runtime* runtime) {
    // Returning here finishes the scheduled task, which a later schedule_backup_service call drops
    // from its list.
    if (!service->config().enabled) co_return;
    LOG_INFO(kTarget, "Starting backup scheduler...");
    co_await service->start_scheduler(runtime);
}

} // namespace tovalo::app_setup::background_services
