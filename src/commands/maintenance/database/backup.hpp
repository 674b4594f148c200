// The copy of the live database that a reset takes before it deletes the
// files: consistent while the program keeps writing, proven to open and to be
// sound, private (0600), and under its final name only once it passed.
#pragma once

#include "utils/ids/uuid.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::commands::maintenance::database {

// Failures of this copy are plain messages; the reset decides what to show.
template <class T>
using BackupResult = std::expected<T, std::string>;

// The unpublished copy: deleted when the guard goes while it still holds it.
class PendingDatabaseBackup {
public:
    explicit PendingDatabaseBackup(std::filesystem::path partial) : partial_(std::move(partial)) {}
    PendingDatabaseBackup(PendingDatabaseBackup&& other) noexcept;
    PendingDatabaseBackup& operator=(PendingDatabaseBackup&&) = delete;
    ~PendingDatabaseBackup();

    const std::filesystem::path& partial() const { return *partial_; }
    // Renames the copy to `final_path`; on failure the copy is deleted.
    static BackupResult<std::filesystem::path> publish(PendingDatabaseBackup guard,
                                                       const std::filesystem::path& final_path);

private:
    std::optional<std::filesystem::path> partial_;
};

// (partial, final) of a fresh name in `directory`; creates nothing. Tests
// script `new_id` to make candidates collide.
BackupResult<std::pair<std::filesystem::path, std::filesystem::path>> unique_database_backup_paths(
    const std::filesystem::path& directory, const std::function<std::string()>& new_id = utils::ids::new_v4_uuid);

// The two checks of SQLite on the copy, through its own read-only pool.
BackupResult<void> validate_database_backup(const std::filesystem::path& partial);
BackupResult<void> validate_open_database_backup(platform::sql::Pool& backup_pool);

// Blocking: the whole copy, from names to publication.
BackupResult<std::filesystem::path> create_validated_database_backup(const std::filesystem::path& directory,
                                                                     platform::sql::Pool& pool);

} // namespace tovalo::commands::maintenance::database
