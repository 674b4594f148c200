/*
 * Answers two commands: one reports the state of the database file, the other tries to repair it
 * in place. Both find the data directory, take the shared pool if one is registered, and hand the
 * file and SQLite work to a blocking thread before turning the outcome into JSON. The report goes
 * from file metadata to the integrity check and stops at the first thing that is missing. The
 * repair runs its steps in a fixed order, notes how vacuum and reindex went and carries on after a
 * failure; only the final integrity check decides success.
 */
#include "commands/maintenance/database/health.hpp"

#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "runtime/user_records.hpp"
#include "utils/ids/uuid.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tovalo::commands::maintenance::database {

namespace {

constexpr std::string_view kHealthLogTarget = "app::commands::maintenance::database";

Result<std::filesystem::path> local_data_dir(const platform::shell::Shell& shell) {
    const auto& dir = shell.directories().local_data;
    if (dir.empty()) {
        return Err(AppError::database_error(
            "Failed to get app local data directory: the desktop shell names no local data directory"));
    }
    return dir;
}

// The result may be null when no pool is registered; `check_health` and `repair` both handle that
// case themselves.
std::shared_ptr<platform::sql::Pool> shared_pool(const platform::shell::Shell& shell) {
    return shell.try_state<platform::sql::Pool>();
}

// The first row of "PRAGMA integrity_check" as text.
Result<std::string> first_integrity_row(platform::sql::Pool& pool) {
    auto row = TRY(pool.query_one("PRAGMA integrity_check"));
    const auto& value = row.at(0);
    if (const auto* text = value.text()) return *text;
    return Err(AppError::sql_error("integrity_check answered a value that is not text"));
}

// Reports problems inside the returned data instead of failing. A missing file and a missing pool
// return early, so fields filled before that point are kept and later ones stay at their defaults.
runtime::DatabaseHealthData check_health(const std::filesystem::path& database_path,
                                         const std::shared_ptr<platform::sql::Pool>& pool) {
    runtime::DatabaseHealthData report;
    struct stat st {};
    if (::stat(database_path.c_str(), &st) != 0) {
        report.status = "error";
        report.needs_repair = true;
        report.error = "Database file does not exist";
        report.error_category = "MISSING_FILE";
        report.error_severity = "ERROR";
        return report;
    }
    report.file_exists = true;
    // The file can vanish between the two calls, in which case size, mode and time simply stay
    // unset.
    if (::stat(database_path.c_str(), &st) == 0) {
        report.file_size = static_cast<std::uint64_t>(st.st_size);
        // The mask drops the file type bits: a regular file with mode 0100600 is shown as "0o600".
        report.file_permissions = fmt::format("0o{:o}", st.st_mode & 0777);
        if (st.st_mtim.tv_sec >= 0) {
            // Milliseconds since the epoch: 12 s and 345678901 ns give 12000 + 345 = 12345. Times
            // before 1970 are left out by the test above.
            report.last_modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        }
    }
    if (!pool) {
        report.status = "error";
        report.needs_repair = true;
        report.error = "Integrity check failed: the database pool is not registered";
        report.error_category = "CONNECTIVITY";
        report.error_severity = "WARNING";
        return report;
    }
    report.setup_success = true;
    auto first = first_integrity_row(*pool);
    // The check could not be run at all, which is reported as a connectivity warning, unlike a
    // check that ran and found damage.
    if (!first) {
        report.integrity_status = "error";
        report.status = "error";
        report.needs_repair = true;
        report.error = fmt::format("Integrity check failed: {}", platform::sql::error_text(first.error()));
        report.error_category = "CONNECTIVITY";
        report.error_severity = "WARNING";
    } else if (*first == "ok") {
        report.integrity_status = "ok";
        report.status = "ok";
    } else {
        report.integrity_status = "invalid";
        report.status = "error";
        report.needs_repair = true;
        // Holds only the first row of the check, so a database with several problems shows one of
        // them here. The error text and category are not set in this branch.
        report.integrity_details = std::make_shared<const nlohmann::json>(*first);
    }
    return report;
}

// A consistent copy through SQLite's online backup into `temp`, which is
// created empty and private before SQLite opens it.
Result<void> online_copy(platform::sql::Pool& pool, const std::filesystem::path& temp) {
    // O_EXCL refuses an existing file, and mode 0600 is in force before any data arrives. On a
    // later failure the file stays behind for `safety_copy` to remove.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Err(AppError::from_errno(errno));
    ::close(fd);
    auto conn = pool.acquire();
    if (!conn) return Err(std::move(conn).error());
    sqlite3* target = nullptr;
    // Opened without the create flag, so SQLite must use the private file made above and cannot
    // make one with another mode.
    int rc = sqlite3_open_v2(temp.c_str(), &target, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite's messages belong to the connection, so the text is copied here before the connection
    // is closed.
    std::string failure;
    if (rc == SQLITE_OK) {
        // The destination comes first in this call, and SQLite stores a failure to start on the
        // destination connection, so the message is read from `target`.
        sqlite3_backup* backup = sqlite3_backup_init(target, "main", (*conn)->handle(), "main");
        if (!backup) {
            failure = sqlite3_errmsg(target);
        } else {
            // -1 asks for all remaining pages in one step. Anything but SQLITE_DONE, a busy or
            // locked database included, counts as failure and is not retried.
            rc = sqlite3_backup_step(backup, -1);
            if (rc != SQLITE_DONE) failure = sqlite3_errstr(rc);
            // Finish has to run after a failed step too, because it releases the backup object.
            // Its own code is used only when the step reported nothing, so the first cause is
            // kept.
            rc = sqlite3_backup_finish(backup);
            if (failure.empty() && rc != SQLITE_OK) failure = sqlite3_errmsg(target);
        }
    } else {
        // A failed open normally still yields a handle that carries the message; it is null when
        // SQLite could not allocate one.
        failure = target ? sqlite3_errmsg(target) : sqlite3_errstr(rc);
    }
    // Needed after a failed open as well, and harmless on a null handle.
    sqlite3_close_v2(target);
    if (!failure.empty()) return Err(AppError::sql_error(std::move(failure)));
    return {};
}

// The byte copy of the file, for a database too damaged for the backup.
Result<void> byte_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::ifstream in(from, std::ios::binary);
    // A stream need not set errno when it fails to open, so EIO stands in for zero.
    if (!in) return Err(AppError::from_errno(errno ? errno : EIO));
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return Err(AppError::io_error("read failed"));
    return platform::fs::write_private_file(to, bytes);
}

// Tries the online backup first and falls back to the byte copy when there is no pool or the
// backup fails. A failed rename is returned as an error without trying the fallback.
Result<void> safety_copy(const std::shared_ptr<platform::sql::Pool>& pool, const std::filesystem::path& database_path,
                         const std::filesystem::path& copy_path) {
    if (pool) {
        // The temporary file sits beside its target so that the rename stays in one directory. For
        // "appdata_backup_100.db" it is ".appdata_backup_100.db.", then a fresh id, then ".tmp".
        const auto temp = copy_path.parent_path() /
                          fmt::format(".{}.{}.tmp", copy_path.filename().string(), utils::ids::new_v4_uuid());
        auto copied = online_copy(*pool, temp);
        if (copied && ::rename(temp.c_str(), copy_path.c_str()) == 0) return {};
        // Saved before unlink can overwrite it. The value matters only when the copy succeeded and
        // the rename failed.
        const int err = errno;
        ::unlink(temp.c_str());
        if (copied) return Err(AppError::from_errno(err));
        LOG_WARN(kHealthLogTarget, "[DatabaseMaintenance] Online backup failed, copying the file instead: {}",
                 platform::sql::error_text(copied.error()));
    }
    return byte_copy(database_path, copy_path);
}

nlohmann::json repair(const std::filesystem::path& data_dir, const std::shared_ptr<platform::sql::Pool>& pool) {
    const auto database_path = data_dir / "appdata.db";
    std::optional<std::filesystem::path> backup;
    std::vector<std::string> details;
    struct stat st {};
    if (::stat(database_path.c_str(), &st) == 0) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        // The name has a resolution of one second, so two repairs within the same second get the
        // same name.
        const auto copy_path = data_dir / fmt::format("appdata_backup_{}.db", seconds.count());
        // A failed copy is logged and leaves `backup` empty, which the caller sees as null. The
        // steps below run all the same.
        if (auto copied = safety_copy(pool, database_path, copy_path); !copied) {
            LOG_WARN(kHealthLogTarget, "[DatabaseMaintenance] Failed to create backup: {}", copied.error().detail());
        } else {
            backup = copy_path;
            LOG_INFO(kHealthLogTarget, "[DatabaseMaintenance] Created backup at: {}", error::debug_quote(copy_path.string()));
        }
    }
    if (::stat(database_path.c_str(), &st) == 0) {
        if (::chmod(database_path.c_str(), 0600) != 0) {
            const std::string why = std::strerror(errno);
            details.push_back(fmt::format("Permission fix failed: {}", why));
            LOG_WARN(kHealthLogTarget, "[DatabaseMaintenance] Failed to fix permissions: {}", why);
        } else {
            details.emplace_back("Fixed file permissions");
            LOG_INFO(kHealthLogTarget, "[DatabaseMaintenance] Fixed database file permissions");
        }
    }
    const AppError no_pool = AppError::sql_error("the database pool is not registered");
    // Without a pool, each statement yields the same error, so vacuum and reindex report it
    // through their normal failure branches.
    auto run = [&](std::string_view sql) -> Result<void> {
        if (!pool) return Err(no_pool);
        return pool->execute_batch(sql);
    };
    // VACUUM rebuilds the whole database file from its content. If it fails, the reason goes into
    // `details` and the reindex is still tried.
    if (auto vacuum = run("VACUUM"); vacuum) {
        details.emplace_back("Database vacuum completed");
        LOG_INFO(kHealthLogTarget, "[DatabaseMaintenance] Database vacuum completed successfully");
    } else {
        const auto why = platform::sql::error_text(vacuum.error());
        details.push_back(fmt::format("Vacuum failed: {}", why));
        LOG_WARN(kHealthLogTarget, "[DatabaseMaintenance] Database vacuum failed: {}", why);
    }
    // REINDEX rebuilds the indexes from the table rows, which can cure an index that no longer
    // matches its table.
    if (auto reindex = run("REINDEX"); reindex) {
        details.emplace_back("Database reindex completed");
        LOG_INFO(kHealthLogTarget, "[DatabaseMaintenance] Database reindex completed successfully");
    } else {
        const auto why = platform::sql::error_text(reindex.error());
        details.push_back(fmt::format("Reindex failed: {}", why));
        LOG_WARN(kHealthLogTarget, "[DatabaseMaintenance] Database reindex failed: {}", why);
    }
    // A sorted map: the members come out in alphabetical order.
    nlohmann::json answer = nlohmann::json::object();
    answer["backup"] = backup ? nlohmann::json(backup->string()) : nlohmann::json();
    // This check alone decides `success`. A failed chmod or vacuum still ends in success if the
    // first row is "ok", and their messages remain in `details`.
    auto first = pool ? first_integrity_row(*pool) : Result<std::string>(Err(no_pool));
    if (first && *first == "ok") {
        details.emplace_back("Integrity check passed");
        LOG_INFO(kHealthLogTarget, "[DatabaseMaintenance] Database repair successful - integrity check passed");
        answer["success"] = true;
        answer["details"] = details;
        return answer;
    }
    // Tells a check that ran and found damage from one that could not run.
    details.push_back(first ? fmt::format("Integrity check still fails: {}", *first)
                            : fmt::format("Post-repair integrity check failed: {}",
                                          platform::sql::error_text(first.error())));
    LOG_WARN(kHealthLogTarget, "[DatabaseMaintenance] Database repair failed");
    std::string joined;
    // The error text repeats all the details on one line, good steps included, for example "Fixed
    // file permissions; Vacuum failed: ...".
    for (const auto& entry : details) {
        if (!joined.empty()) joined += "; ";
        joined += entry;
    }
    answer["success"] = false;
    answer["error"] = fmt::format("Repair attempts unsuccessful: {}", joined);
    answer["details"] = details;
    return answer;
}

// Plain functions, not lambdas in the coroutines: g++ 12 frees the captures
// of a lambda written inside a coroutine body twice.
platform::async::Task<runtime::DatabaseHealthData> check_on_pool(std::filesystem::path path,
                                                                 std::shared_ptr<platform::sql::Pool> pool) {
    // The closure owns the path and a share of the pool, so both stay alive for as long as the
    // blocking work runs.
    return platform::async::spawn_blocking(
        [path = std::move(path), pool = std::move(pool)] { return check_health(path, pool); });
}

platform::async::Task<nlohmann::json> repair_on_pool(std::filesystem::path dir,
                                                     std::shared_ptr<platform::sql::Pool> pool) {
    return platform::async::spawn_blocking(
        [dir = std::move(dir), pool = std::move(pool)] { return repair(dir, pool); });
}

} // namespace

// Only a missing data directory gives an error answer. A missing or damaged database is a normal
// answer whose status says so.
platform::async::Task<platform::shell::IpcAnswer> check_database_health_command(ipc::CommandContext ctx) {
    LOG_INFO(kHealthLogTarget, "[DatabaseMaintenance] Checking database health");
    auto dir = local_data_dir(*ctx.shell);
    if (!dir) co_return ipc::answer_serializable(std::move(dir).error());
    auto report = co_await check_on_pool(*dir / "appdata.db", shared_pool(*ctx.shell));
    LOG_INFO(kHealthLogTarget, "[DatabaseMaintenance] Database health check completed: {}", report.status);
    co_return ipc::answer_json(runtime::to_json_value(report));
}

platform::async::Task<platform::shell::IpcAnswer> repair_database_command(ipc::CommandContext ctx) {
    LOG_INFO(kHealthLogTarget, "[DatabaseMaintenance] Attempting database repair");
    auto dir = local_data_dir(*ctx.shell);
    if (!dir) co_return ipc::answer_serializable(std::move(dir).error());
    // An unsuccessful repair is also sent as ordinary JSON, so the caller has to look at
    // `success`.
    auto answer = co_await repair_on_pool(*dir, shared_pool(*ctx.shell));
    co_return ipc::answer_json(answer);
}

} // namespace tovalo::commands::maintenance::database
