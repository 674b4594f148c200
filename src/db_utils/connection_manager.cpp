#include "db_utils/connection_manager.hpp"

#include "platform/log/log.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::db_utils {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app::db_utils::connection_manager";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// What the user can do about an entry that is refused: a file is moved out
// of the data folder (Tovalo makes its own again); the data folder itself is
// moved away, and Tovalo makes a new one.
std::string advice_for(const fs::path& p, bool directory) {
    if (directory) return fmt::format("Move {} away and start Tovalo again, which makes a new data folder", p.string());
    return fmt::format("Move it out of {} and start Tovalo again", p.parent_path().string());
}

AppError refused(const fs::path& p, std::string_view why, bool directory = false) {
    return AppError::file_system_error(fmt::format("{} {}. {}.", p.string(), why, advice_for(p, directory)));
}

// A folder Tovalo cannot write in (a read-only mount, no write permission)
// says so; other failures name the call's error alone.
AppError permissions_io_error(const fs::path& p, int err, const fs::path& data_dir) {
    if (err == EACCES || err == EPERM || err == EROFS) {
        return AppError::io_error(fmt::format("{}: {}. Tovalo must be able to write in {}: make it writable for your "
                                              "user and start Tovalo again.",
                                              p.string(), std::strerror(err), data_dir.string()));
    }
    return AppError::io_error(fmt::format("{}: {}", p.string(), std::strerror(err)));
}

bool is_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Checks the kind and the owner of what was opened on the open descriptor,
// and sets the mode through it: nothing can swap the entry between the check
// and the chmod. A file is opened itself, never what a link there points to.
// The data folder may be a link to a folder of the user's elsewhere (the
// usual way to move a program's data to another disk): it is opened through
// the link, and the folder that was opened is checked.
Result<void> set_mode_checked(const fs::path& p, bool directory, mode_t mode) {
    const fs::path data_dir = directory ? p : p.parent_path();
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (directory ? O_DIRECTORY : O_NOFOLLOW);
    const int fd = ::open(p.c_str(), flags);
    if (fd < 0) {
        const int err = errno;
        struct stat lst {};
        if (!directory && ::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            return Err(refused(p, "is a symbolic link"));
        }
        if (err == ENOTDIR) return Err(refused(p, "is not a directory", directory));
        return Err(permissions_io_error(p, err, data_dir));
    }
    struct stat st {};
    Result<void> result;
    if (::fstat(fd, &st) != 0) {
        result = Err(permissions_io_error(p, errno, data_dir));
    } else if (directory && !S_ISDIR(st.st_mode)) {
        result = Err(refused(p, "is not a directory", directory));
    } else if (!directory && !S_ISREG(st.st_mode)) {
        result = Err(refused(p, "is not a regular file"));
    } else if (st.st_uid != ::geteuid()) {
        result = Err(refused(p, directory && is_link(p) ? "leads to a folder owned by another user"
                                                        : "is owned by another user",
                             directory));
    } else if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
        result = Err(permissions_io_error(p, errno, data_dir));
    }
    ::close(fd);
    return result;
}

// Absent (false) or present (true), looked at without following a link.
Result<bool> present(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Err(permissions_io_error(p, errno, p.parent_path()));
}

} // namespace

Result<void> ensure_db_dir_permissions(const fs::path& data_dir) {
    LOG_INFO(kTarget, "Ensuring database permissions");
    if (!TRY(present(data_dir))) {
        LOG_INFO(kTarget, "Creating database directory: {}", data_dir.string());
        std::error_code ec;
        fs::create_directories(data_dir, ec);
        if (ec) return Err(AppError::io_error(fmt::format("{}: {}", data_dir.string(), ec.message())));
    }
    LOG_INFO(kTarget, "Setting permissions for directory: {}", data_dir.string());
    return set_mode_checked(data_dir, true, kDirMode);
}

Result<void> ensure_db_file_permissions(const fs::path& data_dir) {
    const fs::path db = data_dir / kDatabaseFileName;
    const fs::path wal = data_dir / (std::string(kDatabaseFileName) + "-wal");
    const fs::path shm = data_dir / (std::string(kDatabaseFileName) + "-shm");
    const fs::path journal = data_dir / (std::string(kDatabaseFileName) + "-journal");
    const bool db_present = TRY(present(db));
    // SQLite would open or make the companions through whatever stands there,
    // and would read another user's log into the database. A second name is
    // another file of someone's that the log and its index would be written
    // into, as through a link.
    for (const fs::path& companion : {wal, shm}) {
        if (!TRY(present(companion))) continue;
        struct stat st {};
        if (::lstat(companion.c_str(), &st) != 0) return Err(permissions_io_error(companion, errno, data_dir));
        if (!S_ISREG(st.st_mode)) return Err(refused(companion, "is not a regular file"));
        if (st.st_uid != ::geteuid()) return Err(refused(companion, "is owned by another user"));
        if (st.st_nlink != 1) return Err(refused(companion, "has more than one link"));
    }
    // The rollback journal is written through a link standing there, and a
    // journal left over is played back into the database. Another kind of
    // entry only fails SQLite's open of it; its mode is SQLite's affair.
    if (TRY(present(journal))) {
        struct stat st {};
        if (::lstat(journal.c_str(), &st) != 0) return Err(permissions_io_error(journal, errno, data_dir));
        if (S_ISLNK(st.st_mode)) return Err(refused(journal, "is a symbolic link"));
        if (st.st_uid != ::geteuid()) return Err(refused(journal, "is owned by another user"));
        if (S_ISREG(st.st_mode) && st.st_nlink != 1) return Err(refused(journal, "has more than one link"));
    }
    if (!db_present) return {};
    LOG_INFO(kTarget, "Setting permissions for database file: {}", db.string());
    TRY(set_mode_checked(db, false, kFileMode));
    if (TRY(present(wal))) {
        LOG_INFO(kTarget, "Setting permissions for WAL file: {}", wal.string());
        TRY(set_mode_checked(wal, false, kFileMode));
    }
    if (TRY(present(shm))) {
        LOG_INFO(kTarget, "Setting permissions for SHM file: {}", shm.string());
        TRY(set_mode_checked(shm, false, kFileMode));
    }
    return {};
}

Result<void> ensure_db_permissions(const fs::path& data_dir) {
    TRY(ensure_db_dir_permissions(data_dir));
    return ensure_db_file_permissions(data_dir);
}

} // namespace tovalo::db_utils
