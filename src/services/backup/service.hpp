// Verified, transactionally consistent copies of "appdata.db" in the "backups"
// folder beside it. A copy is written under a ".partial" name with
// "VACUUM INTO", checked for integrity and foreign keys on a connection of its
// own, and only then renamed to its final "{prefix}_{uuid}.db" name; a failed
// copy leaves no file behind. The folder is private to the user (0700) and so
// is every copy (0600): backups hold everything the database holds.
//
// Periodic copies ("appdata_backup_{uuid}.db") are made when the newest one is
// older than the interval and pruned down to the newest `max_backups`; copies
// with another prefix and partial files are never counted or pruned.
//
// Synchronous apart from the scheduler; asynchronous callers run it on the
// blocking pool.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tovalo::platform::sql {
class Pool;
}
namespace tovalo::platform::async {
class Clock;
}

namespace tovalo::services::backup {

inline constexpr std::string_view kDatabaseFileName = "appdata.db";
inline constexpr std::string_view kBackupDirName = "backups";
inline constexpr int kMaxPathAttempts = 16;
inline constexpr std::string_view kPeriodicBackupPrefix = "appdata_backup";

// The built-in configuration is the default value; nothing changes it.
struct BackupConfig {
    bool enabled = false;
    std::uint64_t interval_minutes = 1440;
    std::uint32_t max_backups = 1;
};

struct BackupPaths {
    std::filesystem::path partial;
    std::filesystem::path final_path;
};

// Whether a file name is that of a periodic copy.
bool is_periodic_backup_name(std::string_view name);

class BackupService {
public:
    // Touches no file. `clock` gives the wall time that backup ages are
    // measured against (null: the system clock).
    BackupService(std::filesystem::path data_dir, std::shared_ptr<platform::sql::Pool> pool, BackupConfig config,
                  std::shared_ptr<platform::async::Clock> clock = nullptr);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& backup_dir() const { return backup_dir_; }
    const BackupConfig& config() const { return config_; }

    // "{prefix}_{uuid}.partial" and "{prefix}_{uuid}.db" whose status cannot be
    // read (absent); creates nothing. The partial file is later created
    // exclusively, so a name taken meanwhile fails rather than being reused.
    Result<BackupPaths> allocate_backup_paths(std::string_view prefix) const;
    // The final path of a new verified copy.
    Result<std::filesystem::path> create_backup_with_prefix(std::string_view prefix) const;
    // A new periodic copy.
    Result<std::filesystem::path> create_backup() const;
    // Opens the file (never creating it) on a pool of its own and checks it.
    static Result<void> verify_backup_file(const std::filesystem::path& path);

    // The periodic copies that are regular files (a link to one counts),
    // in listing order; none while the folder cannot be looked at.
    Result<std::vector<std::filesystem::path>> get_all_backups() const;
    // The one modified last; of equal times, the one listed last.
    Result<std::optional<std::filesystem::path>> get_latest_backup() const;
    // Wall time since the file was modified; a time in the future is an
    // INITIALIZATION_ERROR "Time calculation error: {}".
    Result<std::chrono::system_clock::duration> get_file_age(const std::filesystem::path& path) const;
    // False without a database; true without a copy or when the newest copy
    // is more than the interval old (in whole seconds).
    Result<bool> should_create_backup() const;
    // Keeps the newest `max_backups` copies (of equal times, those listed
    // first; unreadable times count as oldest) and deletes the rest, logging
    // each deletion and going on after a failed one.
    Result<void> cleanup_old_backups() const;
    // The start-up routine: nothing at all while disabled; otherwise the
    // folder, a copy when one is due, and the pruning.
    Result<void> initialize() const;

    // Returns at once while disabled; otherwise never: a copy when due and a
    // pruning at once and then every interval, each failure logged. Runs on
    // `runtime` (null: the shared runtime), whose clock paces it.
    platform::async::Task<void> start_scheduler(platform::async::Runtime* runtime = nullptr) const;

private:
    std::filesystem::path data_dir_;
    std::filesystem::path backup_dir_;
    std::shared_ptr<platform::sql::Pool> pool_;
    BackupConfig config_;
    std::shared_ptr<platform::async::Clock> clock_;
};

} // namespace tovalo::services::backup
