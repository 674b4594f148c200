#include "services/backup/service.hpp"

#include "platform/log/log.hpp"
#include "platform/sql/sql.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovalo::services::backup {

namespace sql = platform::sql;

namespace {

constexpr std::string_view kTarget = "app::services::backup::service";

bool status_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The folder and any missing parents; the folder itself private to the user.
Result<void> create_backup_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return Err(AppError::from_io(ec));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(AppError::from_errno(errno));
    return {};
}

// An empty file only we can read; "VACUUM INTO" fills an existing empty file
// and keeps its mode, so the copy is never readable by others, not even while
// it is being written.
Result<void> create_private_empty_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Err(AppError::from_errno(errno));
    ::close(fd);
    return {};
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

} // namespace

BackupService::BackupService(std::filesystem::path data_dir, std::shared_ptr<sql::Pool> pool, BackupConfig config)
    : data_dir_(std::move(data_dir)), backup_dir_(data_dir_ / kBackupDirName), pool_(std::move(pool)), config_(config) {}

Result<BackupPaths> BackupService::allocate_backup_paths(std::string_view prefix) const {
    for (int attempt = 0; attempt < kMaxPathAttempts; ++attempt) {
        const std::string id = utils::ids::new_v4_uuid();
        BackupPaths paths{backup_dir_ / fmt::format("{}_{}.partial", prefix, id),
                          backup_dir_ / fmt::format("{}_{}.db", prefix, id)};
        if (!status_readable(paths.partial) && !status_readable(paths.final_path)) return paths;
    }
    return Err(AppError::database_error("Failed to allocate a unique database backup path"));
}

Result<std::filesystem::path> BackupService::create_backup_with_prefix(std::string_view prefix) const {
    if (!status_readable(data_dir_ / kDatabaseFileName)) {
        return Err(AppError::database_error("Database file does not exist"));
    }
    if (!status_readable(backup_dir_)) TRY(create_backup_dir(backup_dir_));
    BackupPaths paths = TRY(allocate_backup_paths(prefix));
    const std::string partial = paths.partial.string();
    if (!utils::text::is_valid_utf8(partial)) {
        return Err(AppError::database_error("Database backup path is not valid Unicode"));
    }
    TRY(create_private_empty_file(paths.partial));

    auto fail = [&](AppError e) -> Result<std::filesystem::path> {
        remove_quietly(paths.partial);
        return Err(std::move(e));
    };
    if (auto copied = pool_->execute("VACUUM INTO ?", {partial}); !copied) {
        return fail(sql::database_error("Failed to create a consistent database backup", copied.error()));
    }
    if (auto verified = verify_backup_file(paths.partial); !verified) return fail(std::move(verified).error());
    LOG_INFO(kTarget, "Backup integrity verified successfully");

    std::error_code ec;
    std::filesystem::rename(paths.partial, paths.final_path, ec);
    if (ec) return fail(AppError::from_io(ec));
    LOG_INFO(kTarget, "Database backup created successfully: {}", paths.final_path.string());
    return paths.final_path;
}

Result<void> BackupService::verify_backup_file(const std::filesystem::path& path) {
    sql::PoolOptions options;
    options.max_connections = 10;
    options.acquire_timeout = std::chrono::seconds{30};
    auto pool = sql::Pool::connect(path, std::move(options));
    if (!pool) return Err(sql::database_error("Failed to connect to backup for verification", pool.error()));
    auto result = [&]() -> Result<void> {
        auto integrity = (*pool)->query_one("PRAGMA integrity_check");
        if (!integrity) return Err(sql::database_error("Backup integrity check failed", integrity.error()));
        auto text = integrity->text(integrity->columns().at(0));
        if (!text) return Err(sql::database_error("Backup integrity check failed", text.error()));
        if (*text != "ok") return Err(AppError::database_error(fmt::format("Backup integrity check failed: {}", *text)));
        auto violations = (*pool)->query("PRAGMA foreign_key_check");
        if (!violations) return Err(sql::database_error("Backup foreign-key check failed", violations.error()));
        if (!violations->empty()) {
            return Err(AppError::database_error(
                fmt::format("Backup contains {} foreign-key violation(s)", violations->size())));
        }
        return {};
    }();
    (*pool)->close();
    return result;
}

} // namespace tovalo::services::backup
