// Verified, transactionally consistent copies of "appdata.db" in the "backups"
// folder beside it. A copy is written under a ".partial" name with
// "VACUUM INTO", checked for integrity and foreign keys on a connection of its
// own, and only then renamed to its final "{prefix}_{uuid}.db" name; a failed
// copy leaves no file behind. The folder is private to the user (0700) and so
// is every copy (0600): backups hold everything the database holds.
//
// Synchronous; asynchronous callers run it on the blocking pool.
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::services::backup {

inline constexpr std::string_view kDatabaseFileName = "appdata.db";
inline constexpr std::string_view kBackupDirName = "backups";
inline constexpr int kMaxPathAttempts = 16;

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

class BackupService {
public:
    // Touches no file.
    BackupService(std::filesystem::path data_dir, std::shared_ptr<platform::sql::Pool> pool, BackupConfig config);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& backup_dir() const { return backup_dir_; }
    const BackupConfig& config() const { return config_; }

    // "{prefix}_{uuid}.partial" and "{prefix}_{uuid}.db" whose status cannot be
    // read (absent); creates nothing. The partial file is later created
    // exclusively, so a name taken meanwhile fails rather than being reused.
    Result<BackupPaths> allocate_backup_paths(std::string_view prefix) const;
    // The final path of a new verified copy.
    Result<std::filesystem::path> create_backup_with_prefix(std::string_view prefix) const;
    // Opens the file (never creating it) on a pool of its own and checks it.
    static Result<void> verify_backup_file(const std::filesystem::path& path);

private:
    std::filesystem::path data_dir_;
    std::filesystem::path backup_dir_;
    std::shared_ptr<platform::sql::Pool> pool_;
    BackupConfig config_;
};

} // namespace tovalo::services::backup
