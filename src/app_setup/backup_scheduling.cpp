#include "app_setup/backup_scheduling.hpp"

#include "app_setup/service_start_gate.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::app_setup {

namespace async = platform::async;

namespace {

constexpr std::string_view kTarget = "app::app_setup";

async::Task<void> delayed_backup_start(std::shared_ptr<platform::shell::AppHandle> app,
                                       background_services::BackupStartOptions options) {
    co_await async::sleep(kBackupStartDelay);
    // The delay may end during the shutdown, or after it stopped the services.
    (void)co_await start_through_gate("the backup service", [&]() -> async::Task<void> {
        LOG_INFO(kTarget, "Initializing backup service (delayed)");
        auto started = co_await background_services::initialize_backup_service(std::move(app), options);
        if (!started) {
            LOG_ERROR(kTarget, "Backup service initialization failed: {}", started.error().to_string());
        } else {
            LOG_INFO(kTarget, "Backup service initialized successfully");
        }
    });
}

} // namespace

void schedule_backup_service(std::shared_ptr<platform::shell::AppHandle> app,
                             background_services::BackupStartOptions options) {
    LOG_INFO(kTarget, "Scheduling backup service initialization with delay...");
    auto& rt = async::Runtime::or_global(options.runtime);
    async::spawn(rt, delayed_backup_start(std::move(app), options));
}

} // namespace tovalo::app_setup
