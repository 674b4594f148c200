#include "db_utils/connection_manager.hpp"

#include "platform/log/log.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

bool is_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The name `chown` takes for a user; its number when it has none.
std::string user_name(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && *found->pw_name != '\0') {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string own_user_name() { return user_name(::geteuid()); }

// A word of an advised command, as the shell reads it back: left bare when it
// holds only characters the shell takes as they are, else in single quotes.
std::string shell_word(std::string_view word) {
    constexpr std::string_view kPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=.,/:@%";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos) return std::string(word);
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string shell_word(const std::string& word) { return shell_word(std::string_view(word)); }
std::string shell_word(const fs::path& p) { return shell_word(std::string_view(p.native())); }

// A text as an SQL string literal.
std::string sql_text(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

// Another user's folder or file is given back rather than moved away: the
// data in it is kept. A folder reached through a link is named by the folder
// itself, as `chown -R` does not follow a link it is given.
AppError refused_as_another_users(const fs::path& p, bool directory) {
    if (!directory) {
        return AppError::file_system_error(
            fmt::format("{} is owned by another user. Give it back to your user, which keeps its data (chown {} {}), "
                        "and start Tovalo again.",
                        p.string(), shell_word(own_user_name()), shell_word(p)));
    }
    std::error_code ec;
    const fs::path folder = is_link(p) ? fs::canonical(p, ec) : p;
    const bool through_link = folder != p && !ec;
    return AppError::file_system_error(fmt::format(
        "{} {}. Give the folder back to your user, which keeps its data (chown -R {} {}), and start Tovalo again; or "
        "move {} away and start Tovalo again, which makes a new data folder.",
        p.string(), through_link ? "leads to a folder owned by another user" : "is owned by another user",
        shell_word(own_user_name()), shell_word(through_link ? folder : p), p.string()));
}

// Which of the database's files a name is, for what it may hold: the file
// itself holds the rows; a "-journal" or "-wal" with bytes in it may hold
// what no other file holds (the pages that undo a write a crash cut, or
// commits not yet copied into the database). Moved away, the database opens
// without them, torn or missing what was committed; the refusal says how to
// keep such a file in place in a form the next start takes, so that SQLite
// plays it back. A "-shm" holds only an index SQLite makes again from the log.
enum class DatabaseFile { Database, Journal, Log, Index };

DatabaseFile database_file_of(const fs::path& p) {
    const std::string& name = p.native();
    if (name.ends_with("-journal")) return DatabaseFile::Journal;
    if (name.ends_with("-wal")) return DatabaseFile::Log;
    if (name.ends_with("-shm")) return DatabaseFile::Index;
    return DatabaseFile::Database;
}

std::string keep_in_place_reason(const fs::path& p) {
    switch (database_file_of(p)) {
    case DatabaseFile::Database:
        return "It holds the database's conversations and settings: do not move or delete it";
    case DatabaseFile::Journal:
        return "It holds what undoes a write that was cut, and the database is damaged without it: do not move or "
               "delete it";
    case DatabaseFile::Log:
    case DatabaseFile::Index:
        break;
    }
    return "It holds writes that are not yet in the database file, which are lost without it: do not move or delete "
           "it";
}

std::string replayed(const fs::path& p) {
    switch (database_file_of(p)) {
    case DatabaseFile::Database: return "which opens the copy";
    case DatabaseFile::Journal: return "which rolls the cut write back";
    case DatabaseFile::Log:
    case DatabaseFile::Index: break;
    }
    return "which reads the writes it holds";
}

// A copy of a companion the link leads to, made beside the link under a name
// of its own and renamed over the link only once it is whole: a copy that
// fails (no space left, a read error) leaves the link and every file where
// they were.
AppError refused_link_to_data(const fs::path& p, const fs::path& target) {
    const fs::path copy = p.native() + ".copy";
    return AppError::file_system_error(fmt::format(
        "{} is a symbolic link to {}. {}. Replace the link by a copy of the file it points to (cp -- {} {} && "
        "mv -T -- {} {}) and start Tovalo again, {}.",
        p.string(), target.string(), keep_in_place_reason(p), shell_word(target), shell_word(copy), shell_word(copy),
        shell_word(p), replayed(p)));
}

// SQLite keeps the log and the journal of a database reached through a link
// beside the file the link leads to, so a copy of that file alone misses the
// log's commits, or is torn by a cut write its journal would undo. The copy
// is made by SQLite itself, through the link: it plays the journal back or
// reads the log first, as any opening of the database does, and writes one
// whole database under a new name, which is then renamed over the link. A
// copy that fails part-way leaves the link and every file where they were,
// and SQLite empties a copy it could not finish, which the same command
// takes again.
AppError refused_link_to_database(const fs::path& p, const fs::path& target) {
    const fs::path copy = p.native() + ".copy";
    return AppError::file_system_error(fmt::format(
        "{} is a symbolic link to {}. It holds the database's conversations and settings, with the log and the "
        "journal SQLite keeps beside it: do not move or delete them. Replace the link by a copy that SQLite makes "
        "of the database with what they hold (sqlite3 {} {} && mv -T -- {} {}) and start Tovalo again, which opens "
        "the copy.",
        p.string(), target.string(), shell_word(p), shell_word("VACUUM INTO " + sql_text(copy.native())),
        shell_word(copy), shell_word(p)));
}

// A file of the database behind a link that this user may not read, or a
// file or folder SQLite must write to read the database through the link (to
// play a journal back, or to make the log's files of a database in WAL mode):
// no command of the user's can copy it, only its owner can make that possible.
enum class Need {
    Read,
    WriteToPlayBackTheJournal,
    // `made`: the log or its index that SQLite makes in the folder.
    WriteToMakeTheLog,
};

struct OutOfReach {
    fs::path file;
    int err;
    Need need;
    fs::path made = {};
};

AppError refused_link_out_of_reach(const fs::path& p, const fs::path& target, const OutOfReach& reach) {
    struct stat st {};
    const std::string owner = ::stat(reach.file.c_str(), &st) == 0 ? user_name(st.st_uid) : "another user";
    std::string what;
    switch (reach.need) {
    case Need::Read: what = fmt::format("your user may not read it ({})", std::strerror(reach.err)); break;
    case Need::WriteToPlayBackTheJournal:
        what = fmt::format("your user may not write it ({}), and SQLite must write it to play back the journal "
                           "beside the database",
                           std::strerror(reach.err));
        break;
    case Need::WriteToMakeTheLog:
        what = fmt::format("your user may not write it ({}), and SQLite must make {} in it to read the database, "
                           "which is in WAL mode",
                           std::strerror(reach.err), reach.made.string());
        break;
    }
    return AppError::file_system_error(fmt::format(
        "{} is a symbolic link to {}. {}. {} is owned by {} and {}, so only its owner can copy it: ask {} to let your "
        "user {} it, and start Tovalo again, which then says how to take a copy of it in place of the link.",
        p.string(), target.string(), keep_in_place_reason(p), reach.file.string(), owner, what, owner,
        reach.need == Need::Read ? "read" : "write"));
}

AppError refused_second_name_with_bytes(const fs::path& p) {
    const fs::path copy = p.native() + ".copy";
    return AppError::file_system_error(fmt::format(
        "{} has more than one link. {}. Give it a name of its own, a copy in its place (cp -- {} {} && mv -T -- {} "
        "{}), and start Tovalo again, {}.",
        p.string(), keep_in_place_reason(p), shell_word(p), shell_word(copy), shell_word(copy), shell_word(p),
        replayed(p)));
}

#ifdef TOVALO_TEST_SEAMS
struct LinkTargetError {
    std::mutex mutex;
    std::optional<std::pair<fs::path, int>> failing;
    std::optional<std::pair<fs::path, int>> refused_access;
};

LinkTargetError& link_target_error() {
    static auto* slot = new LinkTargetError();
    return *slot;
}
#endif

// The look at where a link leads: 0, or the error it met.
int stat_link_target(const fs::path& link, struct stat& target) {
#ifdef TOVALO_TEST_SEAMS
    {
        auto& slot = link_target_error();
        std::lock_guard lock(slot.mutex);
        if (slot.failing && slot.failing->first == link) return slot.failing->second;
    }
#endif
    return ::stat(link.c_str(), &target) == 0 ? 0 : errno;
}

// Whether this user may read (or write) a file: 0, or the error that says not.
int access_of(const fs::path& p, int mode) {
#ifdef TOVALO_TEST_SEAMS
    {
        auto& slot = link_target_error();
        std::lock_guard lock(slot.mutex);
        if (slot.refused_access && slot.refused_access->first == p) return slot.refused_access->second;
    }
#endif
    return ::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

// What SQLite keeps beside the file a link at the database leads to: the
// log, with commits not yet in the file, its index, and the journal of a cut
// write.
struct Beside {
    fs::path log;
    fs::path index;
    fs::path journal;
    bool log_holds_data = false;
    bool journal_holds_data = false;
    // Bytes 18 and 19 of the file's header are 2: SQLite reads it only with
    // its log and the log's index, which it makes when they are missing.
    bool wal_mode = false;
};

bool in_wal_mode(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char versions[2] = {0, 0};
    const ssize_t n = ::pread(fd, versions, sizeof versions, 18);
    ::close(fd);
    return n == 2 && (versions[0] == 2 || versions[1] == 2);
}

Beside beside_database(const fs::path& target) {
    Beside found{target.native() + "-wal", target.native() + "-shm", target.native() + "-journal"};
    // Anything but an empty file of the user's may hold data; one that cannot
    // be looked at is not shown to hold none.
    const auto holds_data = [](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return errno != ENOENT;
        return !S_ISREG(st.st_mode) || st.st_size > 0 || st.st_uid != ::geteuid();
    };
    found.log_holds_data = holds_data(found.log);
    found.journal_holds_data = holds_data(found.journal);
    found.wal_mode = in_wal_mode(target);
    return found;
}

// The first file a copy through the link could not take as it is: the file
// itself or what SQLite keeps beside it, unreadable to this user; the
// journal, the file and its folder, which must be written to play a journal
// back; or, for a database in WAL mode, the folder SQLite must make a
// missing log or index in (one that is there is only read).
std::optional<OutOfReach> out_of_reach(const fs::path& target, const std::optional<Beside>& beside) {
    std::vector<fs::path> read{target};
    if (beside) {
        if (beside->log_holds_data) read.push_back(beside->log);
        if (beside->journal_holds_data) read.push_back(beside->journal);
    }
    for (const auto& file : read) {
        if (const int err = access_of(file, R_OK); err != 0 && err != ENOENT) return OutOfReach{file, err, Need::Read};
    }
    if (!beside) return std::nullopt;
    const fs::path folder = target.parent_path();
    if (beside->journal_holds_data) {
        for (const auto& file : {beside->journal, target, folder}) {
            if (const int err = access_of(file, W_OK); err != 0) {
                return OutOfReach{file, err, Need::WriteToPlayBackTheJournal};
            }
        }
    }
    if (beside->wal_mode) {
        for (const auto& file : {beside->log, beside->index}) {
            struct stat st {};
            if (::lstat(file.c_str(), &st) == 0) {
                if (const int err = access_of(file, R_OK); err != 0) return OutOfReach{file, err, Need::Read};
            } else if (const int err = access_of(folder, W_OK); err != 0) {
                return OutOfReach{folder, err, Need::WriteToMakeTheLog, file};
            }
        }
    }
    return std::nullopt;
}

// A link whose file cannot be looked at: gone, most often as its disk is not
// mounted, or out of reach (a network disk that does not answer, a folder on
// the way the user may not search, a loop of links). Nothing shows that the
// file holds nothing, and the link is the only way to what it holds, so the
// link stays and the file is brought back to where it leads.
AppError refused_link_to_unseen(const fs::path& p, int err) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(p, ec);
    const std::string named = ec ? std::string("the file it points to") : target.string();
    if (err == ENOENT) {
        return AppError::file_system_error(fmt::format(
            "{} is a symbolic link to {}, which does not exist ({}). If that file is on a disk that is not mounted, "
            "mount it; otherwise put the file back at {}. Do not move or delete the link. Then start Tovalo again.",
            p.string(), named, std::strerror(err), named));
    }
    return AppError::file_system_error(fmt::format(
        "{} is a symbolic link to {}, which cannot be looked at ({}). If that file is on a disk that is not mounted "
        "or does not answer, mount it; if a folder on the way to it is closed to your user, open it to your user; "
        "otherwise put the file back at {}. Do not move or delete the link. Then start Tovalo again.",
        p.string(), named, std::strerror(err), named));
}

// A link at the name of any of the database's files, never followed: what
// it leads to decides what the user is told. Only a link that provably leads
// to none of the database's data (a folder, a pipe, a socket or a device; an
// empty regular file of the user's with no log or journal beside it; any
// regular file at the "-shm") is to be moved out of the way; one whose file
// cannot be looked at stays, naming what the look met; one to a file that
// may hold data is to be replaced by a copy of that file, which keeps the
// data in place, the database with what SQLite keeps beside it once the
// caller's check of the database found nothing that stands in the copy's
// way; and one to a file this user cannot copy (or SQLite cannot read
// through the link for this user) names its owner.
AppError refused_link(const fs::path& p, const LinkedDatabaseCheck& check) {
    struct stat target {};
    if (const int err = stat_link_target(p, target); err != 0) return refused_link_to_unseen(p, err);
    if (!S_ISREG(target.st_mode) || database_file_of(p) == DatabaseFile::Index) {
        return refused(p, "is a symbolic link");
    }
    std::error_code ec;
    const fs::path leads_to = fs::canonical(p, ec);
    if (ec) return refused_link_to_unseen(p, ec.value());
    std::optional<Beside> beside;
    if (database_file_of(p) == DatabaseFile::Database) beside = beside_database(leads_to);
    const bool may_hold_data = target.st_size > 0 || target.st_uid != ::geteuid() ||
                               (beside && (beside->log_holds_data || beside->journal_holds_data));
    if (!may_hold_data) return refused(p, "is a symbolic link");
    if (const auto reach = out_of_reach(leads_to, beside)) return refused_link_out_of_reach(p, leads_to, *reach);
    if (beside) {
        if (check) {
            if (auto refused = check(leads_to)) return std::move(*refused);
        }
        return refused_link_to_database(p, leads_to);
    }
    return refused_link_to_data(p, leads_to);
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

// Checks the kind and the owner of what was opened on the open descriptor,
// and sets the mode through it: nothing can swap the entry between the check
// and the chmod. A file is opened itself, never what a link there points to.
// The data folder may be a link to a folder of the user's elsewhere (the
// usual way to move a program's data to another disk): it is opened through
// the link, and the folder that was opened is checked.
// `may_vanish`: a companion another program's SQLite removes while it runs
// (its last connection closing); gone by the time it is opened, it is absent.
Result<void> set_mode_checked(const fs::path& p, bool directory, mode_t mode, bool may_vanish = false,
                              const LinkedDatabaseCheck& check = {}) {
    const fs::path data_dir = directory ? p : p.parent_path();
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (directory ? O_DIRECTORY : O_NOFOLLOW);
    const int fd = ::open(p.c_str(), flags);
    if (fd < 0) {
        const int err = errno;
        if (may_vanish && err == ENOENT) return {};
        struct stat lst {};
        if (!directory && ::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return Err(refused_link(p, check));
        if (err == ENOTDIR) return Err(refused(p, "is not a directory", directory));
        // A data folder moved to another disk and linked: the link is there,
        // the folder it leads to is not, most often as that disk is not
        // mounted. A new folder must not be made in its place.
        if (directory && err == ENOENT && is_link(p)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(p, ec);
            return Err(AppError::file_system_error(fmt::format(
                "{} is a link to {}, which does not exist. If the folder is on a disk that is not mounted, mount it; "
                "otherwise fix the link to lead to the data folder. Then start Tovalo again.",
                p.string(), ec ? std::string("a folder") : target.string())));
        }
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
        result = Err(refused_as_another_users(p, directory));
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

// What stands at a companion's name when it is not a regular file, named as
// the user knows it.
std::string_view kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// A folder, a named pipe, a socket or a device at a companion's name holds
// nothing of the database: that entry goes, and the database stays.
AppError refused_other_kind(const fs::path& p, mode_t mode, const fs::path& db) {
    return AppError::file_system_error(fmt::format(
        "{} is {}, which holds no data of the database. Move that entry out of {} and start Tovalo again; leave {} "
        "where it is.",
        p.string(), kind_of(mode), p.parent_path().string(), db.string()));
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

Result<void> ensure_db_file_permissions(const fs::path& data_dir, const LinkedDatabaseCheck& check) {
    const fs::path db = data_dir / kDatabaseFileName;
    const fs::path wal = data_dir / (std::string(kDatabaseFileName) + "-wal");
    const fs::path shm = data_dir / (std::string(kDatabaseFileName) + "-shm");
    const fs::path journal = data_dir / (std::string(kDatabaseFileName) + "-journal");
    const bool db_present = TRY(present(db));
    // Each companion is looked at by its name alone, before anything opens
    // it: SQLite would open or make it through whatever stands there (a
    // named pipe would hold the start for good, a link would lead the log
    // into someone else's file), would read another user's log into the
    // database, and plays a journal left over back into it. A second name is
    // another file of someone's that the log would be written into, as
    // through a link. The log and the journal, with bytes in them, may hold
    // what no other file holds, so the advice for them keeps them in place;
    // a link is answered by the one rule of every file of the database.
    //
    // Another program's SQLite (a `sqlite3` session, a backup tool) makes and
    // removes the companions while this runs: one gone by the time it is
    // looked at is absent.
    for (const fs::path& companion : {wal, shm, journal}) {
        struct stat st {};
        if (::lstat(companion.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return Err(permissions_io_error(companion, errno, data_dir));
        }
        if (S_ISLNK(st.st_mode)) return Err(refused_link(companion, {}));
        if (!S_ISREG(st.st_mode)) return Err(refused_other_kind(companion, st.st_mode, db));
        if (st.st_uid != ::geteuid()) return Err(refused_as_another_users(companion, false));
        if (st.st_nlink > 1) {
            if (companion != shm && st.st_size > 0) return Err(refused_second_name_with_bytes(companion));
            return Err(refused(companion, "has more than one link"));
        }
    }
    if (!db_present) return {};
    LOG_INFO(kTarget, "Setting permissions for database file: {}", db.string());
    TRY(set_mode_checked(db, false, kFileMode, false, check));
    if (TRY(present(wal))) {
        LOG_INFO(kTarget, "Setting permissions for WAL file: {}", wal.string());
        TRY(set_mode_checked(wal, false, kFileMode, true));
    }
    if (TRY(present(shm))) {
        LOG_INFO(kTarget, "Setting permissions for SHM file: {}", shm.string());
        TRY(set_mode_checked(shm, false, kFileMode, true));
    }
    return {};
}

Result<void> ensure_db_permissions(const fs::path& data_dir) {
    TRY(ensure_db_dir_permissions(data_dir));
    return ensure_db_file_permissions(data_dir);
}

#ifdef TOVALO_TEST_SEAMS
ScopedLinkTargetErrorForTests::ScopedLinkTargetErrorForTests(fs::path link, int err) {
    auto& slot = link_target_error();
    std::lock_guard lock(slot.mutex);
    slot.failing.emplace(std::move(link), err);
}

ScopedLinkTargetErrorForTests::~ScopedLinkTargetErrorForTests() {
    auto& slot = link_target_error();
    std::lock_guard lock(slot.mutex);
    slot.failing.reset();
}

ScopedAccessRefusedForTests::ScopedAccessRefusedForTests(fs::path file, int err) {
    auto& slot = link_target_error();
    std::lock_guard lock(slot.mutex);
    slot.refused_access.emplace(std::move(file), err);
}

ScopedAccessRefusedForTests::~ScopedAccessRefusedForTests() {
    auto& slot = link_target_error();
    std::lock_guard lock(slot.mutex);
    slot.refused_access.reset();
}
#endif

} // namespace tovalo::db_utils
