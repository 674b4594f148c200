// Recovery of pending Codex session links after migrations: a link left under
// the placeholder profile as 'unavailable' without a rollout path takes the
// `transcript_path` its app session had in the newest valid migration backup
// that still has the old columns, and becomes 'profile_required'. Paths are
// copied as opaque text; the files they name are never opened.
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace tovalo::platform::sql {
class Pool;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::db_utils::migration_system::execution::rollout_link_recovery {

inline constexpr std::string_view kPlaceholderProfileId = "00000000-0000-0000-0000-000000000000";
inline constexpr std::size_t kMaxBackupsConsidered = 16;

// The backups are read from `backup_folder_name` under the local data folder
// (MigrationBackups::folder_name).
Result<void> recover_pending_rollout_links(platform::sql::Pool& pool, const platform::shell::AppHandle& app,
                                           std::string_view backup_folder_name);
// The number of live links restored from every backup read.
Result<std::uint64_t> recover_rollout_paths_from_backup_directory(platform::sql::Pool& pool,
                                                                  const std::filesystem::path& backup_dir);
// Migration backups, newest first by modification time, at most 16; a
// missing folder has none.
Result<std::vector<std::filesystem::path>> migration_backup_paths(const std::filesystem::path& backup_dir);
// A read-only pool on a backup that passed its integrity and foreign-key
// checks; null when the backup is unreadable or invalid (skipped).
Result<std::shared_ptr<platform::sql::Pool>> open_verified_backup(const std::filesystem::path& path);
// The number of live links changed from this backup.
Result<std::uint64_t> restore_paths_from_backup(platform::sql::Pool& backup, platform::sql::Pool& live);

} // namespace tovalo::db_utils::migration_system::execution::rollout_link_recovery
