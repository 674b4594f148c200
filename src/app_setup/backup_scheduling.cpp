#include "app_setup/backup_scheduling.hpp"

#include "platform/async/runtime.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/program_leaving.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace tovalo::app_setup {

namespace async = platform::async;

namespace {

constexpr std::string_view kTarget = "app::app_setup";

// Once per application handle. A schedule looks at the program's leaving
// and adds its task under the lock that the exit's stop takes after the
// leaving is recorded, so that it is either refused or among the tasks the
// stop ends, never neither.
struct BackupLoop {
    std::mutex mutex;
    std::vector<async::TaskHandle<>> tasks;
};

std::shared_ptr<BackupLoop> backup_loop(platform::shell::AppHandle& app) {
    if (auto loop = app.try_state<BackupLoop>()) return loop;
    // Another caller may register its loop first: that one is used.
    (void)app.manage<BackupLoop>(std::make_shared<BackupLoop>());
    return app.try_state<BackupLoop>();
}

async::Task<void> delayed_backup_start(std::shared_ptr<platform::shell::AppHandle> app,
                                       background_services::BackupStartOptions options) {
    co_await async::sleep(kBackupStartDelay);
    LOG_INFO(kTarget, "Initializing backup service (delayed)");
    auto started = co_await background_services::initialize_backup_service(std::move(app), options);
    if (!started) {
        LOG_ERROR(kTarget, "Backup service initialization failed: {}", started.error().to_string());
        co_return;
    }
    LOG_INFO(kTarget, "Backup service initialized successfully");
    co_await background_services::start_backup_scheduler_if_enabled(std::move(*started), options.runtime);
}

} // namespace

void schedule_backup_service(std::shared_ptr<platform::shell::AppHandle> app,
                             background_services::BackupStartOptions options) {
    auto loop = backup_loop(*app);
    std::lock_guard lock(loop->mutex);
    if (tovalo::runtime::program_leaving()) {
        LOG_INFO(kTarget, "Not scheduling the backup service: the program is leaving");
        return;
    }
    LOG_INFO(kTarget, "Scheduling backup service initialization with delay...");
    auto& rt = async::Runtime::or_global(options.runtime);
    std::erase_if(loop->tasks, [](const async::TaskHandle<>& task) { return task.is_finished(); });
    loop->tasks.push_back(async::spawn_with_handle(rt, delayed_backup_start(std::move(app), options)));
}

async::Task<void> stop_backup_loop_for_exit(std::shared_ptr<platform::shell::AppHandle> app) {
    auto loop = backup_loop(*app);
    std::vector<async::TaskHandle<>> tasks;
    {
        std::lock_guard lock(loop->mutex);
        tasks = std::exchange(loop->tasks, {});
    }
    for (const auto& task : tasks) task.abort();
    // A copy under way on the blocking pool goes on to its end unwaited: a
    // copy cut by the exit is left under its ".partial" name, never counted.
    for (const auto& task : tasks) (void)co_await task.join();
}

} // namespace tovalo::app_setup
