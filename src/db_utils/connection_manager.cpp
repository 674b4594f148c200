#include "db_utils/connection_manager.hpp"

#include "platform/log/log.hpp"

namespace tovalo::db_utils {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app::db_utils::connection_manager";
constexpr fs::perms kDirMode = fs::perms::owner_all;
constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write;

// "Metadata can be read": follows symbolic links, any failure counts as missing.
bool metadata_readable(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

Result<void> set_mode(const fs::path& p, fs::perms mode) {
    std::error_code ec;
    fs::permissions(p, mode, fs::perm_options::replace, ec);
    if (ec) return Err(AppError::from_io(ec));
    return {};
}

} // namespace

Result<void> ensure_db_permissions(const fs::path& data_dir) {
    LOG_INFO(kTarget, "Ensuring database permissions");
    if (!metadata_readable(data_dir)) {
        LOG_INFO(kTarget, "Creating database directory: {}", data_dir.string());
        std::error_code ec;
        fs::create_directories(data_dir, ec);
        if (ec) return Err(AppError::from_io(ec));
    }
    LOG_INFO(kTarget, "Setting permissions for directory: {}", data_dir.string());
    TRY(set_mode(data_dir, kDirMode));

    const fs::path db = data_dir / kDatabaseFileName;
    if (!metadata_readable(db)) return {};
    LOG_INFO(kTarget, "Setting permissions for database file: {}", db.string());
    TRY(set_mode(db, kFileMode));

    const fs::path wal = data_dir / (std::string(kDatabaseFileName) + "-wal");
    if (metadata_readable(wal)) {
        LOG_INFO(kTarget, "Setting permissions for WAL file: {}", wal.string());
        TRY(set_mode(wal, kFileMode));
    }
    const fs::path shm = data_dir / (std::string(kDatabaseFileName) + "-shm");
    if (metadata_readable(shm)) {
        LOG_INFO(kTarget, "Setting permissions for SHM file: {}", shm.string());
        TRY(set_mode(shm, kFileMode));
    }
    return {};
}

} // namespace tovalo::db_utils
