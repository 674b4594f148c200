/*
 * Replaces the database by deleting its files and asking for a restart, after a validated backup
 * has been made. Control passes a point of no return at `mark_mutation_began`: earlier exits leave
 * the files and the pool as they were and request no restart, while each later exit requests one.
 * The pool must be closed before the files are removed, so a close that times out leaves them in
 * place. The reservation is taken first and held throughout, and it is also what triggers the
 * restart.
 */
#include "commands/maintenance/database/reset.hpp"

#include "app_setup/database/bootstrap.hpp"
#include "commands/maintenance/database/backup.hpp"
#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "setup_handlers/destructive_reset.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tovalo::commands::maintenance::database {

namespace {

constexpr std::string_view kResetLogTarget = "app::commands::maintenance::database";
// Limits the wait for running database work to end; the number also appears in the timeout
// message.
constexpr auto kPoolCloseBound = std::chrono::seconds{5};

bool reset_target_metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The five keys in their order, null where there is no value.
ipc::IpcAnswer reset_result(bool success, std::optional<std::string> error, const std::optional<std::string>& backup,
                            std::string_view message, bool restart_underway) {
    // The ordered type keeps keys as inserted, whereas the plain JSON type would sort them by
    // name.
    nlohmann::ordered_json out;
    out["success"] = success;
    out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json();
    out["backup"] = backup ? nlohmann::ordered_json(*backup) : nlohmann::ordered_json();
    out["message"] = message;
    out["restartUnderway"] = restart_underway;
    // A removal failure names a path, whose bytes need not be UTF-8: they are
    // replaced, as in every other answer, instead of failing the answer.
    return ipc::IpcAnswer::resolved_raw(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Skips a file that is not there; the failures' texts, in order.
std::vector<std::string> remove_database_files(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> failures;
    // One failure does not stop the loop, so the remaining files are still tried and each failure
    // gets its own text.
    for (const auto& path : paths) {
        if (!reset_target_metadata_readable(path)) continue;
        if (::unlink(path.c_str()) != 0) {
            auto failure = fmt::format("Failed to remove {}: {}", path.string(), std::strerror(errno));
            LOG_ERROR(kResetLogTarget, "[DatabaseMaintenance] {}", failure);
            failures.push_back(std::move(failure));
        } else {
            LOG_INFO(kResetLogTarget, "[DatabaseMaintenance] Removed file: {}", error::debug_quote(path.string()));
        }
    }
    return failures;
}

// A plain function, not a lambda in the coroutine: g++ 12 frees the captures
// of a lambda written inside a coroutine body twice.
platform::async::Task<BackupResult<std::filesystem::path>> backup_on_pool(std::filesystem::path dir,
                                                                          std::shared_ptr<platform::sql::Pool> pool) {
    // The closure holds its own share of the pool, so the reference to it stays valid while the
    // copy runs on the blocking thread.
    return platform::async::spawn_blocking([dir = std::move(dir), pool = std::move(pool)] {
        return create_validated_database_backup(dir, *pool);
    });
}

} // namespace

platform::async::Task<platform::shell::IpcAnswer> reset_database_command(ipc::CommandContext ctx) {
    LOG_INFO(kResetLogTarget, "[DatabaseMaintenance] Performing full database reset");
    // Taken before any other work, so a rejected request has touched neither the files nor the
    // pool.
    auto reservation = setup_handlers::DestructiveDatabaseResetRestartReservation::acquire(ctx.shell);
    if (!reservation) {
        const auto message = reservation.error().message();
        LOG_WARN(kResetLogTarget, "[DatabaseMaintenance] Database reset rejected: {}", message);
        co_return ipc::answer_serializable(AppError::application_error(message));
    }
    auto location = app_setup::database::resolve_database_location(*ctx.shell);
    if (!location) co_return ipc::answer_serializable(std::move(location).error());
    // SQLite keeps recent writes in the "-wal" file and its index in "-shm". They belong to the
    // old database and must go with it, so that they do not lie beside a new one.
    const auto wal_path = location->data_dir / "appdata.db-wal";
    const auto shm_path = location->data_dir / "appdata.db-shm";
    auto pool = ctx.shell->try_state<platform::sql::Pool>();
    if (!pool) {
        // Nothing was changed: the reservation goes back to idle.
        co_return ipc::answer_serializable(AppError::database_error("The database pool is not registered"));
    }

    std::optional<std::string> backup;
    // With no database file there is nothing to save: `backup` stays empty, the answer carries
    // null, and the reset goes on.
    if (reset_target_metadata_readable(location->database_path)) {
        auto made = co_await backup_on_pool(location->data_dir, pool);
        if (!made) {
            LOG_WARN(kResetLogTarget, "[DatabaseMaintenance] Failed to create a valid backup before reset: {}",
                     made.error());
            // Without a valid backup the reset ends here. The pool is still open and the files are
            // untouched, so the application can carry on without a restart.
            co_return reset_result(false, made.error(), std::nullopt,
                                   "Database reset did not start because a valid backup could not be created.",
                                   false);
        }
        backup = made->string();
        LOG_INFO(kResetLogTarget, "[DatabaseMaintenance] Created and validated backup before reset at: {}",
                 error::debug_quote(*backup));
    }

    // Must come before the close, because closing the shared pool is the first step that the
    // running application cannot undo.
    reservation->mark_mutation_began();
    LOG_INFO(kResetLogTarget, "[DatabaseMaintenance] Closing database pool before file removal");
    auto closed = co_await app_setup::database::wait_for_database_pool_close(pool, kPoolCloseBound);
    if (!closed) {
        const auto text = fmt::format(
            "Database activity did not stop within {} seconds; database files were left unchanged",
            std::chrono::duration_cast<std::chrono::seconds>(kPoolCloseBound).count());
        LOG_WARN(kResetLogTarget, "[DatabaseMaintenance] {}", text);
        // The close has already been requested, so the pool cannot be relied on any more. A
        // restart is needed even though no file was removed.
        std::move(*reservation).restart();
        co_return reset_result(false, text, backup,
                               "Database reset could not safely remove the files. The application is restarting to "
                               "recover.",
                               true);
    }
    LOG_INFO(kResetLogTarget, "[DatabaseMaintenance] Database pool closed");
    // Gives up this function's share of the closed pool before the files are deleted.
    pool.reset();

    const auto failures = remove_database_files({location->database_path, wal_path, shm_path});
    LOG_INFO(kResetLogTarget, "[DatabaseMaintenance] Database reset complete, requesting app restart");
    // Requested whether or not the removal worked, since the pool is closed in both cases. The
    // answer is built afterwards and tells the caller which of the two happened.
    std::move(*reservation).restart();
    if (failures.empty()) {
        co_return reset_result(true, std::nullopt, backup, "Database reset complete. The application is restarting.",
                               true);
    }
    std::string joined;
    for (const auto& failure : failures) {
        if (!joined.empty()) joined += "; ";
        joined += failure;
    }
    // The backup path is returned here too, so the caller learns where the saved copy is. Two
    // failures "a" and "b" appear in the error as "a; b".
    co_return reset_result(false, fmt::format("Could not remove existing database files: {}", joined), backup,
                           "Database reset was incomplete. The application is restarting to recover.", true);
}

} // namespace tovalo::commands::maintenance::database
