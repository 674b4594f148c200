/*
 * Makes a consistent copy of the live database and lets it take its final name only after it has
 * passed its checks. The copy is first written under a ".partial" name that a guard owns, so each
 * early return after the file is created also deletes it. The order matters: reserve the name with
 * an exclusive create, arm the guard, let SQLite fill the file, check its size, integrity and
 * foreign keys, close the checking pool, then rename. Failures travel up as plain text, and the
 * first one ends the run.
 */
#include "commands/maintenance/database/backup.hpp"

#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "platform/text/utf8.hpp"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::commands::maintenance::database {

namespace {

constexpr std::string_view kLogTarget = "app::commands::maintenance::database";
constexpr std::string_view kNoUniquePath = "Failed to allocate a unique database backup path";
constexpr int kNameAttempts = 8;
constexpr auto kValidationOpenBound = std::chrono::seconds{30};

// Any failure of stat counts as "not there", so this only preselects a name. The exclusive create
// in `create_validated_database_backup` decides whether the partial name is really free.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

PendingDatabaseBackup::PendingDatabaseBackup(PendingDatabaseBackup&& other) noexcept
    : partial_(std::move(other.partial_)) {
    // A moved-from optional still holds a value, so without this reset both guards would try to
    // delete a file when they go.
    other.partial_.reset();
}

PendingDatabaseBackup::~PendingDatabaseBackup() {
    if (!partial_) return;
    // A copy that is already gone is what the guard wants, so ENOENT is not logged. Other failures
    // can only be logged, since a destructor has no result to return.
    if (::unlink(partial_->c_str()) != 0 && errno != ENOENT) {
        LOG_WARN(kLogTarget, "Failed to remove partial database backup '{}': {}", partial_->string(),
                 std::strerror(errno));
    }
}

// Taking the guard by value means a failed rename deletes the copy when the parameter is
// destroyed, with no clean-up in the caller.
BackupResult<std::filesystem::path> PendingDatabaseBackup::publish(PendingDatabaseBackup guard,
                                                                   const std::filesystem::path& final_path) {
    assert(guard.partial_ && "pending database backup must have a partial path");
    if (::rename(guard.partial_->c_str(), final_path.c_str()) != 0) {
        return std::unexpected(fmt::format("Failed to publish validated database backup '{}': {}",
                                           final_path.string(), std::strerror(errno)));
    }
    // The file now lives under its final name, so the guard lets go of the old one and its
    // destructor does nothing.
    guard.partial_.reset();
    return final_path;
}

BackupResult<std::pair<std::filesystem::path, std::filesystem::path>> unique_database_backup_paths(
    const std::filesystem::path& directory, const std::function<std::string()>& new_id) {
    // Both names of a pair must be free. If either is taken, the whole id is dropped and a new one
    // is drawn, up to eight times.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const auto id = new_id();
        auto partial = directory / fmt::format("appdata_reset_backup_{}.partial", id);
        auto final_path = directory / fmt::format("appdata_reset_backup_{}.db", id);
        if (!metadata_readable(partial) && !metadata_readable(final_path)) {
            return std::pair{std::move(partial), std::move(final_path)};
        }
    }
    return std::unexpected(std::string(kNoUniquePath));
}

BackupResult<void> validate_open_database_backup(platform::sql::Pool& backup_pool) {
    auto rows = backup_pool.query("PRAGMA integrity_check");
    if (!rows) {
        return std::unexpected(fmt::format("Failed to validate database backup integrity: {}",
                                           platform::sql::error_text(rows.error())));
    }
    std::vector<std::string> texts;
    for (const auto& row : *rows) {
        // A value that is not text becomes an empty string, which cannot equal "ok" and so fails
        // the check.
        const auto* text = row.at(0).text();
        texts.push_back(text ? *text : std::string());
    }
    // SQLite answers a sound database with the single row "ok", otherwise with one row for each
    // problem. Rows "a" and "b" end up in the message as "a; b".
    if (texts.size() != 1 || texts.front() != "ok") {
        std::string joined;
        for (const auto& text : texts) {
            if (!joined.empty()) joined += "; ";
            joined += text;
        }
        return std::unexpected(fmt::format("Database backup integrity check failed: {}", joined));
    }
    auto violation = backup_pool.query_optional("PRAGMA foreign_key_check");
    if (!violation) {
        return std::unexpected(fmt::format("Failed to validate database backup foreign keys: {}",
                                           platform::sql::error_text(violation.error())));
    }
    if (*violation) return std::unexpected(std::string("Database backup contains foreign key violations"));
    return {};
}

BackupResult<void> validate_database_backup(const std::filesystem::path& partial) {
    platform::sql::PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = kValidationOpenBound;
    options.read_only = true;
    auto pool = platform::sql::Pool::connect(partial, options);
    if (!pool) {
        return std::unexpected(fmt::format("Failed to open the database backup for validation: {}",
                                           platform::sql::error_text(pool.error())));
    }
    auto result = validate_open_database_backup(**pool);
    // Closed before the copy is renamed or deleted.
    (*pool)->close();
    pool->reset();
    return result;
}

BackupResult<std::filesystem::path> create_validated_database_backup(const std::filesystem::path& directory,
                                                                     platform::sql::Pool& pool) {
    auto names = unique_database_backup_paths(directory);
    if (!names) return std::unexpected(std::move(names).error());
    auto [partial, final_path] = std::move(*names);
    // The path is bound as SQL text below, and SQLite expects text to be UTF-8.
    if (!platform::text::is_valid_utf8(partial.native())) {
        return std::unexpected(std::string("Database backup path is not valid Unicode"));
    }
    // The copy is private from its first byte: SQLite writes into this empty
    // file. A name another file took meanwhile is left alone, not deleted.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return std::unexpected(std::string(kNoUniquePath));
        return std::unexpected(fmt::format("Failed to create a consistent database backup: {}", std::strerror(errno)));
    }
    // Armed only after the exclusive create succeeded, so the guard can delete only a file made
    // here.
    PendingDatabaseBackup guard(partial);
    ::close(fd);
    // VACUUM INTO accepts an existing file only if it is empty, which the create above ensures. It
    // reads from one snapshot, so writes made meanwhile do not mix into the copy.
    if (auto copied = pool.execute("VACUUM INTO ?", {partial.string()}); !copied) {
        return std::unexpected(fmt::format("Failed to create a consistent database backup: {}",
                                           platform::sql::error_text(copied.error())));
    }
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) {
        return std::unexpected(fmt::format("Failed to inspect the database backup: {}", std::strerror(errno)));
    }
    if (st.st_size == 0) return std::unexpected(std::string("Database backup validation failed because the file is empty"));
    if (auto valid = validate_database_backup(partial); !valid) return std::unexpected(std::move(valid).error());
    // Both names are in the same directory, so the rename stays within it and moves no data.
    return PendingDatabaseBackup::publish(std::move(guard), final_path);
}

} // namespace tovalo::commands::maintenance::database
