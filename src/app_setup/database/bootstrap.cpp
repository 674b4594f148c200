#include "app_setup/database/bootstrap.hpp"

#include "app_setup/database/instance_lock.hpp"

#include "db_utils/connection_manager.hpp"
#include "db_utils/migration_system.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/file_operations.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "services/backup/service.hpp"
#include "utils/seams/step_hook.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace tovalo::app_setup::database {

namespace sql = platform::sql;
namespace async = platform::async;

db_utils::migration_system::MigrationBackups migration_backups() {
    return {[](const std::filesystem::path& data_dir, std::shared_ptr<sql::Pool> pool, std::string_view prefix) {
                const services::backup::BackupService backups(data_dir, std::move(pool), services::backup::BackupConfig{});
                return backups.create_backup_with_prefix(prefix);
            },
            std::string(services::backup::kBackupDirName)};
}

namespace {

constexpr std::string_view kTarget = "app::app_setup::database::bootstrap";
constexpr std::string_view kSchemaTarget = "app::db_utils::migration_system::schema";

bool entry_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A file made by this start that did not get its schema would be taken for
// an existing database by the next start and never get one; it was created
// exclusively, so it holds nothing of the user's. Only regular files go.
void remove_new_database_files(const DatabaseLocation& location) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path path = location.database_path.string() + suffix;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(path.c_str()) == 0) {
            LOG_WARN(kTarget, "Removed the new database file whose set-up failed: {}", path.string());
        }
    }
}

// Beside the database while a fresh one is being made, from before its file
// exists until its schema is in: a start stopped in between (a crash, a
// kill) leaves it, and the next start knows the file beside it for one this
// program may have made and never finished. It outlives such a start, so a
// database put into the folder later finds it there too: what the file holds
// decides, never the marker alone.
std::filesystem::path creation_marker(const DatabaseLocation& location) {
    return location.database_path.string() + "-creating";
}

std::filesystem::path database_companion(const DatabaseLocation& location, std::string_view suffix) {
    return location.database_path.string() + std::string(suffix);
}

bool is_plain_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the user can do with an entry that stands where the start needs a
// file of its own.
std::string move_entry_advice(const std::filesystem::path& entry) {
    return fmt::format("Move it out of {} and start Tovalo again", entry.parent_path().string());
}

AppError refused_marker(const std::filesystem::path& marker) {
    return AppError::initialization_error(fmt::format("Refusing to open the database: {} is not a regular file. {}.",
                                                      marker.string(), move_entry_advice(marker)));
}

AppError errno_failure(std::string_view what, const std::filesystem::path& path, int err) {
    return AppError::database_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// The marker reaches the disk, and its name in the folder, before the
// database file is first written: a file system that keeps a new entry only
// once its folder is synced would otherwise lose the marker with power and
// keep the half-made database.
Result<void> mark_creation(const std::shared_ptr<platform::fs::FileOperations>& files,
                           const DatabaseLocation& location) {
    const auto marker = creation_marker(location);
    // Not blocking: a FIFO that took the name after the check would hold the
    // start for good.
    auto fd = files->open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd) return Err(AppError::from_errno(fd.error().value()));
    const platform::fs::OpenFile file(files, *fd);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return Err(AppError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return Err(refused_marker(marker));
    if (auto ec = files->full_sync(file.fd())) return Err(AppError::from_errno(ec.value()));
    if (auto ec = files->directory_sync(location.data_dir)) return Err(AppError::from_errno(ec.value()));
    return {};
}

// The removal reaches the disk too: a marker that came back with power would
// make the next start doubt a database whose creation had finished.
void unmark_creation(platform::fs::FileOperations& files, const DatabaseLocation& location) {
    const auto marker = creation_marker(location);
    if (!is_plain_file(marker)) return;
    if (auto ec = files.remove(marker)) {
        LOG_WARN(kTarget, "Could not remove the creation marker {}: {}", marker.string(), ec.message());
        return;
    }
    if (auto ec = files.directory_sync(location.data_dir)) {
        LOG_WARN(kTarget, "Could not sync the removal of the creation marker {}: {}", marker.string(), ec.message());
    }
}

// What stands at the database path before this start opens it.
enum class StoredDatabase {
    Missing,
    // Nothing anyone could ever read from it: zero bytes, or page 1 alone
    // without a table, with no log that holds more.
    Empty,
    // No table, but not provably empty: pages past the first, or a log
    // beside a file of zero bytes (which SQLite would delete unread).
    NoTables,
    // Tables of this program's data: never removed.
    Tables,
    // Only the tables a creation writes first ("migrations", "app_settings"),
    // none with the user's data: a creation that stopped half-way.
    Unfinished,
    // Tables, none of them this program's: someone else's file.
    Foreign,
    // SQLite read it and found no database in it.
    NotADatabase,
    // SQLite could not look (in use, unopenable, an I/O error, damaged): no
    // proof of anything, so nothing is done with it.
    Unexamined,
};

// What a refusal tells the user to do.
enum class Advice {
    // Move the database aside (or put a backup in its place).
    MoveDatabase,
    // Wait for the program that holds it.
    WaitForTheHolder,
    // Move the odd entry away.
    MoveEntry,
};

struct Inspection {
    StoredDatabase kind;
    // Why, for a refusal: "{path} is in use by another program (...)".
    std::string why;
    Advice advice = Advice::MoveDatabase;
    // The entry to move, for Advice::MoveEntry.
    std::filesystem::path entry = {};
    // What SQLite answered, for a file it could not look into.
    int code = 0;
};

std::optional<off_t> regular_file_size(const std::filesystem::path& path,
                                       std::optional<std::filesystem::path>& other_kind) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) other_kind = path;
    return st.st_size;
}

// The tables a fresh database gets, read from the schema itself.
const std::set<std::string, std::less<>>& schema_tables() {
    static const auto* tables = [] {
        auto* names = new std::set<std::string, std::less<>>();
        constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS ";
        const std::string_view schema = db_utils::migration_system::kConsolidatedSchema;
        for (auto at = schema.find(kCreate); at != std::string_view::npos; at = schema.find(kCreate, at)) {
            at += kCreate.size();
            const auto name_end = schema.find_first_of(" (\n", at);
            names->emplace(schema.substr(at, name_end - at));
        }
        return names;
    }();
    return *tables;
}

// What a creation wrote before the user's tables, and what the migration run
// makes in any file it is given.
bool written_first_by_creation(std::string_view table) { return table == "migrations" || table == "app_settings"; }

// SQLite's own tables ("sqlite_sequence", "sqlite_stat1") are no one's data.
bool internal_table(std::string_view table) { return table.starts_with("sqlite_"); }

constexpr std::size_t kNamedForeignTables = 5;

// The names are another program's, quoted and cut to a bounded length.
std::string listed_tables(const std::vector<std::string>& tables) {
    std::string text;
    for (std::size_t i = 0; i < tables.size() && i < kNamedForeignTables; ++i) {
        if (i > 0) text += ", ";
        text += error::quote_input(tables[i]);
    }
    if (tables.size() > kNamedForeignTables) text += fmt::format(" and {} more", tables.size() - kNamedForeignTables);
    return text;
}

// Long enough for another program's commit to end, short enough for a
// program that keeps the file locked to be named soon.
constexpr int kInspectionBusyTimeoutMs = 2000;

bool busy_code(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The file held by another program at one step of the start: `step` says
// what Tovalo was doing ("read its tables").
std::string in_use_text(const std::filesystem::path& path, std::string_view sqlite_text, std::string_view step) {
    return fmt::format("{} is in use by another program ({}) when Tovalo {}", path.string(), sqlite_text, step);
}

Inspection unexamined(const std::filesystem::path& path, int code, std::string_view step) {
    const char* text = sqlite3_errstr(code);
    if (busy_code(code)) {
        return {StoredDatabase::Unexamined, in_use_text(path, text, step), Advice::WaitForTheHolder, {}, code};
    }
    return {StoredDatabase::Unexamined, fmt::format("{}: {}", path.string(), text), Advice::MoveDatabase, {}, code};
}

// The look at a stored file before anything is decided. It is read-write,
// without creating the file, so that a hot rollback journal beside it (a
// write cut by a crash, also while a creation switched a new file to WAL) is
// rolled back, as SQLite's own recovery does for any writer: a read-only look
// could only answer that it cannot. Exclusive locking mode keeps the WAL index
// in this process's memory, so no "-shm" is made beside the file, and no
// checkpoint on close leaves the log as it was. The empty log SQLite gives a
// WAL file without one stays: it is SQLite's own, holds nothing, and may be
// another program's by the time the look ends.
// A file another program has open (a WAL connection keeps a shared lock) is
// looked into beside it instead, in the normal locking mode, when its "-shm"
// is already there or it is no WAL file, so that the look still makes
// nothing of its own; otherwise it counts as in use.
// The file a link at the database's name leads to is looked into as the
// command that copies it opens it (`exclusive` unset): in the normal locking
// mode from the start, as it may be another user's, which SQLite opens
// read-only, and a read-only file in WAL mode is read only through its
// "-shm".
class StoredDatabaseLook {
public:
    StoredDatabaseLook(const DatabaseLocation& location, bool exclusive)
        : path_(location.database_path), shm_(database_companion(location, "-shm")) {
        open(exclusive);
    }
    StoredDatabaseLook(const StoredDatabaseLook&) = delete;
    StoredDatabaseLook& operator=(const StoredDatabaseLook&) = delete;

    sql::Connection* connection() const { return conn_.get(); }

    // After the exclusive look met another program's lock: whether the look
    // beside it could be opened.
    bool share_with_the_holder() {
        conn_.reset();
        if (!entry_exists(shm_) && in_wal_mode()) return false;
        open(false);
        return conn_ != nullptr;
    }

private:
    void open(bool exclusive) {
        auto conn = sql::Connection::open(path_, false, false);
        if (!conn) return;
        conn_ = std::move(*conn);
        // The exclusive look gives way at once; the shared one waits for
        // another program's commit to end.
        (void)sqlite3_busy_timeout(conn_->handle(), exclusive ? 0 : kInspectionBusyTimeoutMs);
        (void)sqlite3_db_config(conn_->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // Before the first read, or SQLite maps a "-shm" file.
        if (exclusive && !conn_->execute_batch("PRAGMA locking_mode = EXCLUSIVE")) conn_.reset();
    }
    // Bytes 18 and 19 of the header are 2 in a WAL file.
    bool in_wal_mode() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return true;
        unsigned char versions[2] = {0, 0};
        const ssize_t n = ::pread(fd, versions, sizeof versions, 18);
        ::close(fd);
        return n != 2 || versions[0] == 2 || versions[1] == 2;
    }

    std::filesystem::path path_;
    std::filesystem::path shm_;
    std::unique_ptr<sql::Connection> conn_;
};

// The code of the call that has just failed on `conn`, read at that call:
// any later call, even one that needs no lock, sets it anew.
int failed_code(const sql::Connection& conn) { return sqlite3_extended_errcode(conn.handle()); }

constexpr std::string_view kTablesQuery = "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name";

// `check_pages`: a "-journal" entry was beside the file before the look.
// SQLite deletes a journal it cannot play back (a damaged header) without a
// word, and the look would then read a torn file whose schema may still read;
// only the check of its pages tells. It reads the whole file, so it runs only
// then.
// `linked`: the file a link at the database's name leads to, looked into as
// the command that copies it opens it, and checked whole: the copy would
// carry any damage over into a file no journal stands beside.
Inspection inspect_stored_database(const DatabaseLocation& location, bool check_pages, bool linked) {
    std::optional<std::filesystem::path> other_kind;
    const auto main_size = regular_file_size(location.database_path, other_kind);
    const auto log_size = regular_file_size(database_companion(location, "-wal"), other_kind);
    if (other_kind) {
        return {StoredDatabase::Unexamined, fmt::format("{} is not a regular file", other_kind->string()),
                Advice::MoveEntry, *other_kind};
    }
    const bool log_holds_bytes = log_size && *log_size > 0;
    if (!main_size) return {log_holds_bytes ? StoredDatabase::NoTables : StoredDatabase::Missing, {}};
    if (*main_size == 0) return {log_holds_bytes ? StoredDatabase::NoTables : StoredDatabase::Empty, {}};
    const auto& path = location.database_path;
    StoredDatabaseLook look(location, !linked);
    sql::Connection* conn = look.connection();
    if (conn == nullptr) return unexamined(path, SQLITE_CANTOPEN, "opened it");
    utils::seams::reached_step("database look: opened");
    auto tables = conn->query(kTablesQuery);
    int code = tables ? SQLITE_OK : failed_code(*conn);
    if (!tables && busy_code(code) && !linked) {
        if (!look.share_with_the_holder()) return unexamined(path, SQLITE_BUSY, "read its tables");
        conn = look.connection();
        utils::seams::reached_step("database look: beside the holder");
        tables = conn->query(kTablesQuery);
        code = tables ? SQLITE_OK : failed_code(*conn);
    }
    // Only a file SQLite read and found no database in is known not to be one;
    // busy, locked, unopenable or failing to read, it may be anyone's.
    auto failed = [&](int failure, std::string_view step) {
        if ((failure & 0xff) != SQLITE_NOTADB) return unexamined(path, failure, step);
        return Inspection{StoredDatabase::NotADatabase, fmt::format("{}: {}", path.string(), sqlite3_errstr(failure))};
    };
    if (!tables) return failed(code, "read its tables");
    utils::seams::reached_step("database look: read the tables");
    if (check_pages || linked) {
        auto checked = conn->query_one("PRAGMA quick_check");
        const int check_code = checked ? SQLITE_OK : failed_code(*conn);
        if (!checked && (check_code & 0xff) != SQLITE_CORRUPT) return failed(check_code, "checked its pages");
        auto verdict = checked ? checked->text("quick_check") : Result<std::string>(Err(checked.error()));
        if (!verdict || *verdict != "ok") return unexamined(path, SQLITE_CORRUPT, "checked its pages");
    }
    auto read = [&](std::string_view statement, std::string_view column) -> std::expected<std::int64_t, int> {
        auto row = conn->query_one(statement);
        if (!row) return std::unexpected(failed_code(*conn));
        auto value = row->i64(column);
        if (!value) return std::unexpected(SQLITE_MISMATCH);
        return *value;
    };
    const auto entries = read("SELECT COUNT(*) AS n FROM sqlite_master", "n");
    if (!entries) return failed(entries.error(), "read its schema");
    const auto pages = read("PRAGMA page_count", "page_count");
    if (!pages) return failed(pages.error(), "read its size");
    const auto page_size = read("PRAGMA page_size", "page_size");
    if (!page_size) return failed(page_size.error(), "read its size");
    std::vector<std::string> foreign;
    bool ours = false;
    bool first_written = false;
    for (const auto& row : *tables) {
        auto name = row.text("name");
        if (!name || internal_table(*name)) continue;
        if (written_first_by_creation(*name)) {
            first_written = true;
        } else if (schema_tables().contains(*name)) {
            ours = true;
        } else {
            foreign.push_back(std::move(*name));
        }
    }
    if (ours) return {StoredDatabase::Tables, {}};
    if (!foreign.empty()) {
        return {StoredDatabase::Foreign,
                fmt::format("{} holds tables of another program ({}) and none of Tovalo's",
                            location.database_path.string(), listed_tables(foreign))};
    }
    if (first_written) return {StoredDatabase::Unfinished, {}};
    if (*entries > 0) return {StoredDatabase::NoTables, {}};
    // Measured again: a rolled-back journal may have cut the file back to
    // what it was before the write, down to nothing.
    std::optional<std::filesystem::path> changed_kind;
    const auto rolled_back_size = regular_file_size(location.database_path, changed_kind);
    const off_t size_now = rolled_back_size && !changed_kind ? *rolled_back_size : *main_size;
    if (*pages <= 1 && size_now <= *page_size) return {StoredDatabase::Empty, {}};
    return {StoredDatabase::NoTables, {}};
}

AppError refused_database(std::string_view why) {
    return AppError::initialization_error(fmt::format("Refusing to open the database: {}", why));
}

// The way out of a refused database file: a new database, or a backup put
// back in its place (the copies are complete databases, "{prefix}_{id}.db").
std::string move_database_advice(const DatabaseLocation& location) {
    return fmt::format("To start with a new database, quit Tovalo and move {0} and any {0}-wal, {0}-shm and "
                       "{0}-journal beside it out of {1}. Tovalo keeps backups of the database in {2}: to go back "
                       "to one, copy it to {0} once the file is moved away, and start Tovalo again",
                       location.database_path.string(), location.data_dir.string(),
                       (location.data_dir / services::backup::kBackupDirName).string());
}

constexpr std::string_view kWaitForTheHolderAdvice =
    "This clears when the other program that has the file open ends: quit it and start Tovalo again";

AppError refused_with_advice(const Inspection& found, const DatabaseLocation& location) {
    switch (found.advice) {
    case Advice::WaitForTheHolder:
        return refused_database(fmt::format("{}. {}.", found.why, kWaitForTheHolderAdvice));
    case Advice::MoveEntry:
        return refused_database(fmt::format("{}. {}.", found.why, move_entry_advice(found.entry)));
    case Advice::MoveDatabase:
        break;
    }
    return refused_database(fmt::format("{}. {}.", found.why, move_database_advice(location)));
}

Result<void> remove_empty_database_files(const DatabaseLocation& location) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const auto path = database_companion(location, suffix);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return Err(errno_failure("Failed to create database: could not remove", path, errno));
        }
    }
    return {};
}

std::string aside_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc {};
    char text[32] = "";
    if (::gmtime_r(&now, &utc) != nullptr) std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

constexpr int kAsideNameAttempts = 100;

// SQLite deletes the log beside a database of zero bytes (or none) when it
// opens it, so such a log is set aside under a name SQLite never pairs with
// the copy: the obvious look at the copy would destroy what the log holds.
constexpr std::string_view kLogOfAnEmptyDatabase = "-wal-of-empty-db";

// Renamed, never unlinked: "appdata.db.{UTC time}.aside" with its companions
// under the same name, so that it still opens as the database it was. The
// files move as one: when one of them cannot, those already moved go back,
// so that a database and its log never end up under different names. The
// database file goes first: a start stopped before its log follows leaves
// the log beside no database, which the next start moves aside in turn,
// never a database read without its log.
Result<void> move_database_aside(platform::fs::FileOperations& files, const DatabaseLocation& location,
                                 std::string_view why) {
    constexpr std::array<std::string_view, 4> kSuffixes{"", "-wal", "-shm", "-journal"};
    struct stat st {};
    const bool database_empty = ::lstat(location.database_path.c_str(), &st) != 0 || st.st_size == 0;
    auto aside_suffix = [&](std::string_view suffix) {
        return suffix == "-wal" && database_empty ? kLogOfAnEmptyDatabase : suffix;
    };
    const std::string stamp = aside_stamp();
    std::string aside;
    for (int attempt = 1; attempt <= kAsideNameAttempts && aside.empty(); ++attempt) {
        std::string candidate = attempt == 1 ? fmt::format("{}.{}.aside", location.database_path.string(), stamp)
                                             : fmt::format("{}.{}-{}.aside", location.database_path.string(), stamp,
                                                           attempt);
        const bool taken = std::ranges::any_of(kSuffixes, [&](std::string_view suffix) {
            return entry_exists(candidate + std::string(suffix)) ||
                   entry_exists(candidate + std::string(aside_suffix(suffix)));
        });
        if (!taken) aside = std::move(candidate);
    }
    if (aside.empty()) {
        return Err(AppError::database_error(
            fmt::format("Failed to move the database file aside: no free name beside {}", location.database_path.string())));
    }
    struct Moved {
        std::filesystem::path from;
        std::filesystem::path to;
    };
    std::vector<Moved> moved;
    for (const std::string_view suffix : kSuffixes) {
        const auto from = database_companion(location, suffix);
        if (!entry_exists(from)) continue;
        const std::filesystem::path to = aside + std::string(aside_suffix(suffix));
        if (auto ec = files.rename_no_replace(from, to)) {
            std::string undone = moved.empty() ? "nothing was moved" : "the files moved before it were moved back";
            for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
                if (auto back = files.rename_no_replace(it->to, it->from)) {
                    undone = fmt::format("{} could not be moved back from {}: {}", it->from.string(), it->to.string(),
                                         back.message());
                    LOG_ERROR(kTarget, "Could not move {} back from {}: {}", it->from.string(), it->to.string(),
                              back.message());
                } else {
                    LOG_WARN(kTarget, "Moved {} back from {}: its companion {} could not follow", it->from.string(),
                             it->to.string(), from.string());
                }
            }
            return Err(AppError::database_error(fmt::format("Failed to move the database file aside: {}: {}; {}",
                                                            from.string(), std::strerror(ec.value()), undone)));
        }
        moved.push_back({from, to});
    }
    for (const auto& [from, to] : moved) {
        if (to.native().ends_with(kLogOfAnEmptyDatabase)) {
            LOG_WARN(kTarget,
                     "Moved {} aside to {}: {}; its database file is empty, and SQLite deletes a log named as its "
                     "own beside an empty file",
                     from.string(), to.string(), why);
        } else {
            LOG_WARN(kTarget, "Moved {} aside to {}: {}", from.string(), to.string(), why);
        }
    }
    return {};
}

// The disk of the data folder takes no more: a failure there says so, as
// SQLite's own text does not ("disk I/O error" when the log's index cannot
// grow). Less than this is too little for the log's index and a page or two.
constexpr std::uint64_t kFullDiskBytes = 1024 * 1024;

bool disk_full(const DatabaseLocation& location, std::string_view detail) {
    const auto says = [&](std::string_view text) { return detail.find(text) != std::string_view::npos; };
    if (says(sqlite3_errstr(SQLITE_FULL)) || says(std::strerror(ENOSPC))) return true;
    // Only a failure to read or write can come of a full disk.
    if (!says(sqlite3_errstr(SQLITE_IOERR)) && !says(std::strerror(EIO))) return false;
    struct statvfs fs {};
    if (::statvfs(location.data_dir.c_str(), &fs) != 0) return false;
    return std::uint64_t(fs.f_bavail) * fs.f_frsize < kFullDiskBytes || (fs.f_files > 0 && fs.f_favail == 0);
}

std::string full_disk_advice(const DatabaseLocation& location, std::string_view detail) {
    if (!disk_full(location, detail)) return {};
    return fmt::format(". The disk that holds {} is full: free space on it and start Tovalo again",
                       location.data_dir.string());
}

AppError with_full_disk_advice(const DatabaseLocation& location, AppError error) {
    const std::string advice = full_disk_advice(location, error.detail());
    if (advice.empty()) return error;
    return AppError(error.kind(), fmt::format("{}{}.", error.detail(), advice)).caused_by(error);
}

// A step of the start that found the file busy or locked ends the start as
// the look does: the file is in use, at that step; any other failure is left
// as it is. What SQLite met is the code the error carries from the SQL layer.
AppError refused_if_in_use(const DatabaseLocation& location, std::string_view step, AppError error) {
    const auto code = error.sqlite_code();
    if (!code || !busy_code(*code)) return error;
    return refused_database(fmt::format("{}. {}.", in_use_text(location.database_path, sqlite3_errstr(*code), step),
                                        kWaitForTheHolderAdvice));
}

// The migration run's failures name the file they were about; one that found
// the file held by another program is the refusal of a file in use, and one
// on a full disk says to free space on it.
AppError migration_failure(const DatabaseLocation& location, const AppError& error) {
    AppError named = AppError(error.kind(), fmt::format("{} (the database {})", error.detail(),
                                                        location.database_path.string()))
                         .caused_by(error);
    return with_full_disk_advice(location, refused_if_in_use(location, "ran its migrations", std::move(named)));
}

// A database file a start found damaged is marked beside it by what
// identifies it: the look that found the damage may have used up what showed
// it (SQLite deletes a journal it cannot play back), so the next start's look
// alone would take the torn file for a whole one.
std::filesystem::path damage_mark(const DatabaseLocation& location) {
    return location.database_path.string() + ".damaged";
}

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    // The time of its last change, which every write sets and no one can set
    // back (as `cp -p` or `touch` do the time of its last write).
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
    bool same_file(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
                        std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// A mark that names the file found damaged: "{device} {inode} {size}
// {time of change}\n". One written before SQLite plays a journal back into
// the file carries the word of that after the numbers: the file is to be
// checked, whatever it looks like by then. A reader that knows no such word
// takes the line for a mark that names no file, which is checked too.
constexpr std::string_view kToCheckWord = "to-check";

struct MarkedFile {
    FileIdentity id;
    bool to_check = false;
};

std::string identity_text(const FileIdentity& id, bool to_check) {
    return fmt::format("{} {} {} {}{}\n", id.device, id.inode, id.size, id.changed_ns,
                       to_check ? " " + std::string(kToCheckWord) : std::string());
}

// A mark that does not read as one (cut short by a crash) names no file.
std::optional<MarkedFile> parsed_mark(std::string_view text) {
    MarkedFile marked;
    FileIdentity& id = marked.id;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    const auto field = [&](auto& value) {
        while (at < end && *at == ' ') ++at;
        const auto [next, ec] = std::from_chars(at, end, value);
        if (ec != std::errc{}) return false;
        at = next;
        return true;
    };
    if (!field(id.device) || !field(id.inode) || !field(id.size) || !field(id.changed_ns)) return std::nullopt;
    const std::string_view rest(at, std::size_t(end - at));
    if (rest.starts_with(" " + std::string(kToCheckWord) + "\n")) {
        marked.to_check = true;
    } else if (!rest.starts_with("\n")) {
        return std::nullopt;
    }
    return marked;
}

// Bounded: the mark is a line of four numbers and a word.
constexpr std::size_t kDamageMarkBytes = 128;

enum class DamageMark {
    // No mark, or one of a file that is no longer there.
    None,
    // The marked file, unchanged since it was found damaged.
    Unchanged,
    // The marked file written since (a repair in place), one marked before a
    // journal was played back into it, or a mark that names no file: only a
    // check of the whole file tells.
    ToCheck,
};

void forget_damage(platform::fs::FileOperations& files, const DatabaseLocation& location, std::string_view why) {
    const auto mark = damage_mark(location);
    if (auto ec = files.remove(mark)) {
        LOG_WARN(kTarget, "Could not remove the mark of a damaged database {}: {}", mark.string(), ec.message());
        return;
    }
    LOG_INFO(kTarget, "Removed the mark of a damaged database {}: {}", mark.string(), why);
}

// `file`: the database file, the one at the database's name or the one a
// link there leads to.
Result<DamageMark> damage_mark_of(platform::fs::FileOperations& files, const DatabaseLocation& location,
                                  const std::filesystem::path& file) {
    const auto mark = damage_mark(location);
    struct stat st {};
    if (::lstat(mark.c_str(), &st) != 0) {
        if (errno == ENOENT) return DamageMark::None;
        return Err(AppError::initialization_error(
            fmt::format("Refusing to open the database: {}: {}", mark.string(), std::strerror(errno))));
    }
    if (!S_ISREG(st.st_mode)) return Err(refused_marker(mark));
    const auto current = identity_of(file);
    if (!current) {
        forget_damage(files, location, "the database file is no longer there");
        return DamageMark::None;
    }
    std::optional<MarkedFile> marked;
    if (auto fd = files.open(mark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0)) {
        std::array<char, kDamageMarkBytes> text {};
        const ssize_t n = ::pread(*fd, text.data(), text.size(), 0);
        files.close(*fd);
        if (n > 0) marked = parsed_mark(std::string_view(text.data(), std::size_t(n)));
    }
    if (marked && !marked->id.same_file(*current)) {
        forget_damage(files, location, "another file stands at the database's name");
        return DamageMark::None;
    }
    return marked && !marked->to_check && marked->id == *current ? DamageMark::Unchanged : DamageMark::ToCheck;
}

// Written whole and synced, so that it outlives a power loss.
std::error_code write_damage_mark(platform::fs::FileOperations& files, const DatabaseLocation& location,
                                  const FileIdentity& id, bool to_check) {
    const auto write = [&](int fd) -> std::error_code {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::error_code(errno, std::generic_category());
        if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
        if (auto ec = files.write_at(fd, 0, identity_text(id, to_check))) return ec;
        return files.full_sync(fd);
    };
    auto fd = files.open(damage_mark(location), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         0600);
    std::error_code ec = fd ? write(*fd) : fd.error();
    if (fd) files.close(*fd);
    if (!ec) ec = files.directory_sync(location.data_dir);
    return ec;
}

// A mark that could not be written leaves this start's refusal as it is.
void remember_damage(platform::fs::FileOperations& files, const DatabaseLocation& location,
                     const std::filesystem::path& file) {
    const auto current = identity_of(file);
    if (!current) return;
    if (auto ec = write_damage_mark(files, location, *current, false)) {
        LOG_WARN(kTarget, "Could not mark the damaged database {} in {}: {}", file.string(),
                 damage_mark(location).string(), ec.message());
        return;
    }
    LOG_WARN(kTarget, "Marked the damaged database {} in {}: later starts refuse it until it is moved out, replaced "
                      "or repaired",
             file.string(), damage_mark(location).string());
}

// Before SQLite plays a journal back into the file: what the journal held
// is gone once it has (SQLite deletes it, also one it could not play back
// whole), so a start stopped before the check that follows would leave a
// torn file nothing shows. The check that passes takes the mark away.
// Whether there was a file to mark.
Result<bool> mark_to_check(platform::fs::FileOperations& files, const DatabaseLocation& location,
                           const std::filesystem::path& file) {
    const auto current = identity_of(file);
    if (!current) return false;
    if (auto ec = write_damage_mark(files, location, *current, true)) {
        return Err(with_full_disk_advice(
            location, AppError::database_error(fmt::format("Failed to mark the database {} to be checked in {}: {}",
                                                           file.string(), damage_mark(location).string(),
                                                           ec.message()))));
    }
    return true;
}

bool damaged_code(std::optional<int> code) { return code && (*code & 0xff) == SQLITE_CORRUPT; }

// The start's one judgement of a damaged file. SQLite's corrupt code, met
// at any step of the start: the look, the pool's first read, the migration
// run, a later step's read; in the step's own error, or on any connection of
// the pool (`pool`, when it is open), which keeps it also where the step went
// on from it with a warning. Such a file is marked and the start refused, as
// the look refuses it. `pool` is closed first, so that the mark names the
// file as its connections left it.
std::optional<AppError> refused_if_damaged(platform::fs::FileOperations& files, const DatabaseLocation& location,
                                           const std::filesystem::path& file, std::optional<int> code,
                                           sql::Pool* pool) {
    const int met = pool != nullptr ? pool->damage_met() : 0;
    if (!damaged_code(code) && !damaged_code(met)) return std::nullopt;
    if (pool != nullptr) {
        pool->close();
        LOG_WARN(kTarget, "SQLite found the database {} damaged (code: {})", file.string(),
                 damaged_code(code) ? *code : met);
    }
    remember_damage(files, location, file);
    return refused_with_advice(unexamined(file, SQLITE_CORRUPT, "checked its pages"), location);
}

// The look at a stored database file (`at`: the one at the database's name,
// or, `linked`, the one a link there leads to) with what its mark says. A
// file found damaged and not changed since is refused unread. One with a
// "-journal" entry beside it is marked to be checked before the look lets
// SQLite play the journal back, and checked whole; so is one whose mark asks
// for it. The mark goes once the look has passed.
Result<Inspection> look_with_its_mark(platform::fs::FileOperations& files, const DatabaseLocation& location,
                                      const DatabaseLocation& at, bool linked) {
    const auto& file = at.database_path;
    const DamageMark damage = TRY(damage_mark_of(files, location, file));
    if (damage == DamageMark::Unchanged) {
        return Err(refused_with_advice(unexamined(file, SQLITE_CORRUPT, "checked its pages"), location));
    }
    const bool journal_was_there = entry_exists(database_companion(at, "-journal"));
    bool marked = damage == DamageMark::ToCheck;
    if (journal_was_there && !marked) marked = TRY(mark_to_check(files, location, file));
    Inspection found = inspect_stored_database(at, journal_was_there || marked, linked);
    // The look's connection is closed: SQLite has deleted a journal it took in.
    utils::seams::reached_step("database look: closed");
    if (found.kind == StoredDatabase::Unexamined) {
        if (auto refused = refused_if_damaged(files, location, file, found.code, nullptr)) return Err(*refused);
    } else if (marked) {
        forget_damage(files, location, "the database file passes its check");
    }
    return found;
}

// What a link at the database's name leads to is looked at as the file
// itself would be before its copy is advised: the copy SQLite makes through
// the link does not check what it copies, and the start that opens the copy
// would take a torn file for a whole one.
std::optional<AppError> refused_linked_database(platform::fs::FileOperations& files,
                                                const DatabaseLocation& location,
                                                const std::filesystem::path& database) {
    const DatabaseLocation at{database.parent_path(), database, {}};
    auto found = look_with_its_mark(files, location, at, true);
    if (!found) return std::move(found).error();
    if (found->kind == StoredDatabase::Unexamined || found->kind == StoredDatabase::NotADatabase) {
        return refused_with_advice(*found, location);
    }
    return std::nullopt;
}

// What an earlier start left is settled before the fresh test: a database of
// someone's stays, a file nobody could read anything from goes, a file that
// SQLite found is no database, or a creation that stopped half-way, is moved
// aside so that the start makes the database afresh, and a file SQLite could
// not look into, or another program's database, ends the start untouched.
Result<void> settle_stored_database(platform::fs::FileOperations& files, const DatabaseLocation& location) {
    const auto marker = creation_marker(location);
    struct stat st {};
    bool marked = false;
    if (::lstat(marker.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return Err(refused_marker(marker));
        marked = true;
    } else if (errno != ENOENT) {
        return Err(AppError::initialization_error(
            fmt::format("Refusing to open the database: {}: {}", marker.string(), std::strerror(errno))));
    }
    const auto& path = location.database_path.string();
    // Looked at before anything opens it: the checks of the files refused
    // any entry there but a regular file of the user's.
    const Inspection found = TRY(look_with_its_mark(files, location, location, false));
    switch (found.kind) {
    case StoredDatabase::Missing:
        if (marked) {
            LOG_WARN(kTarget, "The database's creation was interrupted; making it again: {}", path);
            remove_new_database_files(location);
        }
        break;
    case StoredDatabase::Empty:
        if (marked) {
            LOG_WARN(kTarget, "The database's creation was interrupted; making it again: {}", path);
        } else {
            LOG_WARN(kTarget, "The database file holds no table; making it afresh: {}", path);
        }
        TRY(remove_empty_database_files(location));
        break;
    case StoredDatabase::NoTables:
        TRY(move_database_aside(files, location, "it holds no table"));
        break;
    case StoredDatabase::Unfinished:
        TRY(move_database_aside(files, location,
                                "it holds only the first tables of a creation that did not finish, none with data"));
        break;
    case StoredDatabase::NotADatabase:
        // Without the marker it is the user's file, whatever it holds.
        if (!marked) return Err(refused_with_advice(found, location));
        TRY(move_database_aside(files, location, "it cannot be read as a database"));
        break;
    case StoredDatabase::Foreign:
    case StoredDatabase::Unexamined:
        return Err(refused_with_advice(found, location));
    case StoredDatabase::Tables:
        if (marked) LOG_WARN(kTarget, "Keeping the database found beside the mark of an unfinished creation: {}", path);
        break;
    }
    if (marked) unmark_creation(files, location);
    return {};
}

// Names the folder to make and the one it is made in, which must be
// writable: the nearest that exists on its way.
AppError data_dir_failure(const std::filesystem::path& dir, std::string_view why) {
    std::filesystem::path existing = dir.parent_path();
    while (existing.has_relative_path() && !entry_exists(existing)) existing = existing.parent_path();
    return AppError::initialization_error(
        fmt::format("Failed to create app data directory {}: {}. Make {} writable for your user and start Tovalo again.",
                    dir.string(), why, existing.string()));
}

// Plain functions, not lambdas in the coroutines: g++ 12 frees the captures
// of a lambda written inside a coroutine body twice.
async::Task<Result<void>> light_on_pool(async::Runtime& rt, std::shared_ptr<platform::shell::AppHandle> app,
                                        std::string app_version) {
    return async::spawn_blocking(rt, [app = std::move(app), app_version = std::move(app_version)] {
        return initialize_database_light_blocking(*app, app_version);
    });
}

async::Task<Result<void>> migrate_on_pool(async::Runtime& rt, std::shared_ptr<platform::shell::AppHandle> app,
                                          std::shared_ptr<sql::Pool> pool, std::string app_version) {
    return async::spawn_blocking(rt, [app = std::move(app), pool = std::move(pool),
                                      app_version = std::move(app_version)]() -> Result<void> {
        const auto location = TRY(resolve_database_location(*app));
        // The folder's lock proves that no other Tovalo runs on the database:
        // a guard found under it is a left-over, whatever process it names.
        const auto stored_guard = holds_data_folder_lock(location.data_dir)
                                      ? db_utils::migration_system::StoredGuard::TakenOver
                                      : db_utils::migration_system::StoredGuard::Respected;
        const db_utils::migration_system::MigrationSystem system(pool, migration_backups(), stored_guard);
        auto run = system.run_migrations(*app, app_version);
        if (auto refused = refused_if_damaged(*platform::fs::file_operations_of(*app), location,
                                              location.database_path,
                                              run ? std::nullopt : run.error().sqlite_code(), pool.get())) {
            return Err(std::move(*refused));
        }
        if (!run) return Err(migration_failure(location, run.error()));
        return {};
    });
}

constexpr auto kPoolClosePoll = std::chrono::milliseconds{10};

} // namespace

Result<DatabaseLocation> resolve_database_location(const platform::shell::AppHandle& app) {
    const auto& data_dir = app.directories().local_data;
    if (data_dir.empty()) {
        return Err(AppError::initialization_error(
            "Failed to get app local data dir: the desktop shell names no local data directory"));
    }
    DatabaseLocation location;
    location.data_dir = data_dir;
    location.database_path = data_dir / kDatabaseFileName;
    location.url = fmt::format("sqlite:{}", location.database_path.string());
    return location;
}

Result<void> ensure_app_data_dir(const DatabaseLocation& location) {
    const auto& dir = location.data_dir;
    if (entry_exists(dir)) return {};
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return Err(data_dir_failure(dir, ec.message()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Made by someone else meanwhile: left alone like any existing entry.
        if (errno == EEXIST) return {};
        return Err(data_dir_failure(dir, std::strerror(errno)));
    }
    // The umask may have taken owner bits away; the folder is ours to use.
    if (::chmod(dir.c_str(), 0700) != 0) return Err(data_dir_failure(dir, std::strerror(errno)));
    return {};
}

Result<void> create_database_file(const DatabaseLocation& location) {
    const int fd = ::open(location.database_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Err(AppError::from_errno(errno));
    const bool moded = ::fchmod(fd, 0600) == 0;
    const int err = errno;
    ::close(fd);
    Result<void> switched = moded ? sql::create_database_file(location.database_path)
                                  : Result<void>(Err(AppError::from_errno(err)));
    if (!switched) remove_new_database_files(location);
    return switched;
}

Result<std::shared_ptr<sql::Pool>> connect_database_pool(const DatabaseLocation& location) {
    LOG_INFO(kTarget, "Connecting to database at: {}", location.database_path.string());
    auto pool = sql::Pool::connect(location.database_path, sql::app_pool_options());
    if (!pool) {
        return Err(sql::database_error(fmt::format("Failed to connect to database {}", location.database_path.string()),
                                       pool.error()));
    }
    return std::move(*pool);
}

Result<void> bootstrap_fresh_database(const std::shared_ptr<sql::Pool>& pool, std::string_view app_version) {
    LOG_INFO(kTarget, "Applying fresh database schema");
    LOG_INFO(kSchemaTarget, "Applying embedded consolidated schema to fresh database");
    if (auto applied = db_utils::migration_utils::execute_script_in_transaction(
            *pool, db_utils::migration_system::kConsolidatedSchema);
        !applied) {
        return Err(AppError::database_error(fmt::format("Failed to apply embedded schema to {}: {}",
                                                        pool->path().string(), applied.error().to_string()))
                       .caused_by(applied.error()));
    }
    LOG_INFO(kSchemaTarget, "Database bootstrap: consolidated schema applied (fresh DB)");
    // Stored here, the running version makes the migration run that follows
    // only look for unapplied migrations.
    const db_utils::migration_system::MigrationSystem system(pool, migration_backups());
    if (auto stored = system.set_stored_version(app_version); !stored) {
        return Err(AppError::database_error(fmt::format("Failed to store the version of the new database {}: {}",
                                                        pool->path().string(), stored.error().to_string()))
                       .caused_by(stored.error()));
    }
    LOG_INFO(kTarget, "Fresh database schema applied successfully");
    return {};
}

Result<void> register_database_pool(platform::shell::AppHandle& app, std::shared_ptr<sql::Pool> pool) {
    if (!app.manage<sql::Pool>(std::move(pool))) {
        return Err(AppError::initialization_error(
            "SQLite pool is already registered; database initialization should run only once"));
    }
    return {};
}

namespace {

// What the check of the files found; a refusal of the start's own (the look
// at a database a link leads to) stands as it is.
Result<void> refuse_on_failure(Result<void> ensured) {
    if (!ensured && ensured.error().kind() != ErrorKind::InitializationError) {
        return Err(refused_database(ensured.error().detail()));
    }
    return ensured;
}

} // namespace

AppError refused_if_database_in_use_or_damaged(const platform::shell::AppHandle& app, std::string_view step,
                                               AppError error) {
    auto location = resolve_database_location(app);
    if (!location) return error;
    if (auto refused = refused_if_damaged(*platform::fs::file_operations_of(app), *location, location->database_path,
                                          error.sqlite_code(), app.try_state<sql::Pool>().get())) {
        return std::move(*refused);
    }
    return refused_if_in_use(*location, step, std::move(error));
}

Result<void> refuse_if_found_damaged(const platform::shell::AppHandle& app) {
    auto pool = app.try_state<sql::Pool>();
    if (!pool) return {};
    auto location = TRY(resolve_database_location(app));
    if (auto refused = refused_if_damaged(*platform::fs::file_operations_of(app), location, location.database_path,
                                          std::nullopt, pool.get())) {
        return Err(std::move(*refused));
    }
    return {};
}

Result<void> ensure_database_permissions(const DatabaseLocation& location) {
    return refuse_on_failure(db_utils::ensure_db_permissions(location.data_dir));
}

Result<DatabaseLocation> adopt_resolved_data_folder(platform::shell::AppHandle& app,
                                                    const DatabaseLocation& location) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(location.data_dir, ec);
    if (ec) {
        return Err(AppError::initialization_error(
            fmt::format("Failed to resolve the app data directory {}: {}", location.data_dir.string(), ec.message())));
    }
    // What the link led to when it was checked may have been swapped since:
    // the folder used from now on is checked under its own name.
    if (resolved != location.data_dir) {
        TRY(refuse_on_failure(db_utils::ensure_db_dir_permissions(resolved)));
        LOG_INFO(kTarget, "The app data directory {} is the folder {}", location.data_dir.string(), resolved.string());
    }
    app.use_resolved_local_data(resolved);
    return resolve_database_location(app);
}

Result<void> initialize_database_light_blocking(platform::shell::AppHandle& app, std::string_view app_version) {
    DatabaseLocation location = TRY(resolve_database_location(app));
    TRY(ensure_app_data_dir(location));
    TRY(refuse_on_failure(db_utils::ensure_db_dir_permissions(location.data_dir)));
    // The data folder may be a link to a folder of the user's elsewhere. The
    // rest of the program works in the folder it leads to, by a path without
    // links: the Codex homes refuse any link on their way from the root, and
    // the folder's lock and database are then named as every later reader of
    // the shell's folders names them.
    location = TRY(adopt_resolved_data_folder(app, location));
    // Before the database is created or opened: another program on this
    // folder would drain the same outboxes.
    TRY(hold_data_folder_lock(location.data_dir));
    // Only now: the SQLite of another program on the folder makes and removes
    // the companions while it runs.
    const auto files = platform::fs::file_operations_of(app);
    TRY(refuse_on_failure(db_utils::ensure_db_file_permissions(
        location.data_dir,
        [&](const std::filesystem::path& database) { return refused_linked_database(*files, location, database); })));
    TRY(settle_stored_database(*files, location));
    const bool fresh = !entry_exists(location.database_path);
    if (fresh) {
        LOG_INFO(kTarget, "Database file does not exist. Creating new database at: {}",
                 location.database_path.string());
        auto created = mark_creation(files, location);
        if (created) created = create_database_file(location);
        if (!created) {
            unmark_creation(*files, location);
            return Err(with_full_disk_advice(
                location, AppError::database_error(fmt::format("Failed to create database {}: {}",
                                                               location.database_path.string(),
                                                               created.error().detail()))
                              .caused_by(created.error())));
        }
    }
    utils::seams::reached_step("database start: connecting the pool");
    auto pool = connect_database_pool(location);
    if (!pool) pool = Err(refused_if_in_use(location, "opened it", std::move(pool).error()));
    if (pool && fresh) {
        // On failure the pool is dropped here, closing its connections first.
        if (auto bootstrapped = bootstrap_fresh_database(*pool, app_version); !bootstrapped) {
            pool = Err(refused_if_in_use(location, "gave it its schema", std::move(bootstrapped).error()));
        }
    } else if (pool) {
        // The pool's settings ignore a failed switch to WAL, so a file whose
        // log index cannot be made (a full disk) would only fail later, in
        // the migration run: one read proves the pool can use the file.
        if (auto read = (*pool)->query_one("SELECT COUNT(*) AS n FROM sqlite_master"); !read) {
            pool = Err(refused_if_in_use(
                location, "first read it through its connections",
                sql::database_error(fmt::format("Failed to read the database {}", location.database_path.string()),
                                    read.error())));
        }
    }
    if (!fresh) {
        if (auto refused = refused_if_damaged(*files, location, location.database_path,
                                              pool ? std::nullopt : pool.error().sqlite_code(),
                                              pool ? pool->get() : nullptr)) {
            pool = Err(std::move(*refused));
        }
    }
    if (!pool) {
        // A file this start made that did not get its schema would be taken
        // for a database by the next start; the "-wal" and "-shm" the pool
        // made beside a stored file are SQLite's own, and stay.
        if (fresh) {
            remove_new_database_files(location);
            unmark_creation(*files, location);
        }
        return Err(with_full_disk_advice(location, std::move(pool).error()));
    }
    if (fresh) unmark_creation(*files, location);
    TRY(register_database_pool(app, std::move(*pool)));
    utils::seams::reached_step("database start: up");
    LOG_INFO(kTarget, "Light database initialization complete");
    return {};
}

async::Task<Result<void>> initialize_database_light(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string app_version, async::Runtime* runtime) {
    auto done = co_await light_on_pool(async::Runtime::or_global(runtime), std::move(app), std::move(app_version));
    co_return done;
}

async::Task<Result<void>> run_migrations(std::shared_ptr<platform::shell::AppHandle> app, std::string app_version,
                                         async::Runtime* runtime) {
    auto pool = app->try_state<sql::Pool>();
    if (!pool) co_return Err(AppError::initialization_error("The database pool is not registered"));
    auto done = co_await migrate_on_pool(async::Runtime::or_global(runtime), std::move(app), std::move(pool),
                                         std::move(app_version));
    co_return done;
}

async::Task<std::expected<void, async::Elapsed>> wait_for_database_pool_close(std::shared_ptr<sql::Pool> pool,
                                                                              async::Duration bound,
                                                                              async::Runtime* runtime) {
    pool->close();
    // The pool counts a lent connection as open until it has come back and
    // been closed, so an empty count means every connection is closed.
    auto& clock = async::Runtime::or_global(runtime).clock();
    const auto deadline = clock.monotonic_now() + bound;
    while (pool->size() > 0) {
        const auto now = clock.monotonic_now();
        if (now >= deadline) co_return std::unexpected(async::Elapsed{bound});
        co_await async::sleep(std::min<async::Duration>(kPoolClosePoll, deadline - now));
    }
    co_return std::expected<void, async::Elapsed>{};
}

} // namespace tovalo::app_setup::database
