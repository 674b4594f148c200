/*
 * Runs the critical start-up steps strictly in order, each building on what earlier ones
 * registered with the application handle. Opening the database registers the pool, the migrations
 * run on that pool, and the wiring registers the repositories that later steps look up. A failure
 * in these three ends the phase with its error. The stage clean-up, the power sync and the
 * sequencer registration return no result, so their failures don't stop it, but a damage check on
 * the pool afterwards still can.
 */
#include "app_setup/critical_initialization.hpp"

#include "agents/codex/command_output/staged.hpp"
#include "app_setup/database/bootstrap.hpp"
#include "app_setup/database/repositories.hpp"
#include "app_setup/device_link/availability.hpp"
#include "app_setup/file_management.hpp"
#include "db_utils/error_log_writer.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "db_utils/task_history_operations.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/html_document/sweep.hpp"
#include "services/history/history_sequencer.hpp"
#include "services/mobile/availability_power.hpp"
#include "utils/filesystem/operations.hpp"

namespace tovalo::app_setup {

namespace async = platform::async;

namespace {

constexpr std::string_view kCriticalInitializationLogTarget = "app::app_setup";
constexpr std::string_view kRemoteAccessKey = "device_allow_remote_access";

// Plain functions, not lambdas in the coroutine: g++ 12 frees the captures of
// a lambda written inside a coroutine body twice.
async::Task<void> clean_command_output_stages(async::Runtime& rt, std::shared_ptr<platform::shell::AppHandle> app) {
    // The closure owns a reference to the handle, so the handle outlives the work on the blocking
    // pool.
    return async::spawn_blocking(rt, [app = std::move(app)] {
        // The per-user temp folder, not the shared one: the stage files are
        // written there, where no other user can plant or read them.
        auto temp = utils::filesystem::get_app_temp_dir_blocking();
        if (!temp) {
            LOG_WARN(kCriticalInitializationLogTarget, "Skipped the command output stage clean-up: {}", temp.error().to_string());
            return;
        }
        const auto removed = agents::codex::command_output::staged::cleanup_abandoned_command_output_stages(*app, *temp);
        if (removed > 0) LOG_INFO(kCriticalInitializationLogTarget, "Removed {} abandoned historical command output stages", removed);
    });
}

// Brings the keep-awake control in line with the stored remote-access setting. A missing
// repository or control, or a failed read, leaves the power state as it was.
async::Task<void> sync_remote_access_power(async::Runtime& rt, std::shared_ptr<platform::shell::AppHandle> app) {
    return async::spawn_blocking(rt, [app = std::move(app)] {
        auto settings = app->try_state<db_utils::SettingsRepository>();
        if (!settings) return;
        auto allowed = settings->get_bool_setting(kRemoteAccessKey);
        if (!allowed) {
            LOG_WARN(kCriticalInitializationLogTarget, "Failed to sync mobile availability power state: {}", allowed.error().to_string());
            return;
        }
        auto power = app->try_state<services::mobile::MobileAvailabilityPower>();
        if (!power) return;
        // Just a value equal to true enables the control; whatever else was read successfully
        // takes the disabling branch.
        if (*allowed == true) {
            power->enable_for_remote_access();
        } else {
            power->disable_for_remote_access();
        }
    });
}

// Needs the repositories wired first. If neither the task history operations nor the session
// repository is registered, it logs an error and creates no sequencer.
void register_history_sequencer(const std::shared_ptr<platform::shell::AppHandle>& app, async::Runtime* runtime) {
    auto sessions = app->try_state<db_utils::SessionRepository>();
    // Declared with the interface type, so that the session repository can stand in for it below.
    std::shared_ptr<db_utils::TaskHistoryOperations> history = app->try_state<db_utils::TaskHistoryOperations>();
    // The session repository carries the task history operations.
    if (!history) history = sessions;
    if (!history) {
        LOG_ERROR(kCriticalInitializationLogTarget, "HistoryStateSequencer not initialized: the session repository is not registered");
        return;
    }
    // Both pointers are moved only here, after the fallback above has copied the session pointer
    // if it needed it.
    auto sequencer = services::history::HistoryStateSequencer::create(app, std::move(sessions), std::move(history), runtime);
    app->manage<services::history::HistoryStateSequencer>(std::move(sequencer));
    LOG_INFO(kCriticalInitializationLogTarget, "HistoryStateSequencer initialized");
}

} // namespace

async::Task<Result<void>> run_critical_initialization(std::shared_ptr<platform::shell::AppHandle> app,
                                                      CriticalInitOptions options) {
    auto& rt = async::Runtime::or_global(options.runtime);
    // The same version goes to the database opening and to the migration run. A fresh database
    // stores it when it gets its schema, so the run that follows finds its own version there and
    // only looks for unapplied migrations.
    const std::string version = options.app_version ? *options.app_version : std::string(db_utils::kAppVersion);
    LOG_INFO(kCriticalInitializationLogTarget, "Starting critical initialization phase...");

    // Passes the resolved runtime on, so that a null option is settled once for the whole phase.
    // Registering the pool is the last thing this step does, so a failure before that leaves the
    // migrations nothing to run on.
    auto light = co_await database::initialize_database_light(app, version, &rt);
    if (!light) {
        LOG_ERROR(kCriticalInitializationLogTarget, "Database light initialization failed: {}", light.error().to_string());
        co_return light;
    }
    LOG_INFO(kCriticalInitializationLogTarget, "Database light initialization completed");

    // Takes the pool from the handle and fails if none is registered, so it can't come before the
    // opening above.
    auto migrated = co_await database::run_migrations(app, version, &rt);
    if (!migrated) {
        LOG_ERROR(kCriticalInitializationLogTarget, "Critical phase migration failed: {}", migrated.error().to_string());
        co_return migrated;
    }
    LOG_INFO(kCriticalInitializationLogTarget, "Migrations completed in critical phase");

    // Follows the migrations, so the repositories are set up over the migrated schema. A failure
    // is passed on without a log line here.
    auto wired = co_await database::wire_repositories(app, &rt);
    if (!wired) co_return wired;
    LOG_INFO(kCriticalInitializationLogTarget, "Database repositories wired successfully");

    co_await clean_command_output_stages(rt, app);
    services::agent_tools::html_document::spawn_unpublished_document_sweep(app);
    // Must come after the wiring: without the settings repository it would return silently and the
    // stored setting would not be applied.
    co_await sync_remote_access_power(rt, app);
    device_link::start_availability_supervisor(app);
    register_history_sequencer(app, &rt);

    // Any step above may have gone on from a failure of SQLite's; one that
    // found the file damaged ends the start.
    if (auto sound = database::refuse_if_found_damaged(*app); !sound) co_return sound;

    // False means that a manager already exists, which is no failure: the phase goes on with that
    // one.
    if (file_management::initialize_file_lock_manager(*app)) {
        LOG_INFO(kCriticalInitializationLogTarget, "File lock manager initialized (critical phase)");
    } else {
        LOG_INFO(kCriticalInitializationLogTarget, "File lock manager skipped (already initialized)");
    }

    LOG_INFO(kCriticalInitializationLogTarget, "Critical initialization phase completed successfully");
    co_return Result<void>{};
}

} // namespace tovalo::app_setup
