// The start of the application's database: where "appdata.db" lives, the
// creation of its folder and of the file itself, the one connection pool of the
// process, the schema of a brand-new file, the pool's registration as shared
// state, the file modes and the migration run.
//
// The folder is created 0700 and the file 0600 before SQLite ever opens it, so
// the "-wal" and "-shm" companions that SQLite makes follow the file's mode:
// the database is never readable by other users, not even for a moment. What
// already stands there is checked before anything is opened: a link at the
// folder or at a database file, a second name of a companion, or an entry of
// another user, ends the start.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::sql {
class Pool;
}
namespace tovalo::db_utils::migration_system {
struct MigrationBackups;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::app_setup::database {

inline constexpr std::string_view kDatabaseFileName = "appdata.db";

// The backups a migration run takes: verified copies by the backup service,
// in its folder.
db_utils::migration_system::MigrationBackups migration_backups();

struct DatabaseLocation {
    std::filesystem::path data_dir;
    std::filesystem::path database_path;
    // "sqlite:{path}"; for display only: files are opened by path, never by URL.
    std::string url;
};

// From the shell's local data directory; touches no file.
Result<DatabaseLocation> resolve_database_location(const platform::shell::AppHandle& app);

// Creates the data directory (0700) and any missing parents when nothing
// exists at its path; an existing entry of any kind is left alone.
Result<void> ensure_app_data_dir(const DatabaseLocation& location);

// Creates the empty file exclusively with mode 0600, then lets SQLite switch it
// to WAL. A file that appeared meanwhile is an error, never opened instead.
// When the switch fails, the file made here is removed again.
Result<void> create_database_file(const DatabaseLocation& location);

// The application's pool over the file, with its connection settings.
Result<std::shared_ptr<platform::sql::Pool>> connect_database_pool(const DatabaseLocation& location);

// Gives a file created by this start its schema and stores `app_version` as
// the version the schema belongs to.
Result<void> bootstrap_fresh_database(const std::shared_ptr<platform::sql::Pool>& pool, std::string_view app_version);

// Keeps the first pool: a second registration is refused and the new pool
// released.
Result<void> register_database_pool(platform::shell::AppHandle& app, std::shared_ptr<platform::sql::Pool> pool);

// Refuses a folder or database file that is a link, of another kind or of
// another user, or a companion with a second name, and repairs the modes of an
// older install; runs before SQLite opens anything. INITIALIZATION_ERROR "Refusing to open the database:
// {path} {what is wrong}" (or "{path}: {system error}").
Result<void> ensure_database_permissions(const DatabaseLocation& location);

// A later step of the start (`step`: what Tovalo was doing, "read its
// settings") that found the database busy or locked (the SQLite code its
// error carries, AppError::sqlite_code) ends as the database start's own
// steps do: INITIALIZATION_ERROR "Refusing to open the database:
// {path} is in use by another program ({SQLite's text}) when Tovalo {step}.
// This clears when ...". One that found it damaged (SQLite's corrupt code, in
// its error or met by any connection of the registered pool) marks the file
// and is refused as a damaged file is at the look. Any other failure is
// answered as it is.
AppError refused_if_database_in_use_or_damaged(const platform::shell::AppHandle& app, std::string_view step,
                                               AppError error);

// The end of the start's database steps: when any connection of the
// registered pool met SQLite's corrupt code, also in a statement whose
// failure its step went on from, the file is marked and the start refused as
// a damaged file is at the look.
Result<void> refuse_if_found_damaged(const platform::shell::AppHandle& app);

// The whole database start, in order: location, folder, the check of the
// folder, the folder's canonical path handed to the shell as its `local_data`
// (a data folder that is a link to a folder of the user's is used, from then
// on, by the name of the folder it leads to), the folder's instance lock (instance_lock.hpp), the check of the
// files (another program's SQLite changes them while it holds the lock), what
// an earlier start left, fresh test, file, pool, schema of a fresh file,
// registration. A file created by this start that could not be opened or given
// its schema is removed again, so that the next start finds it missing and
// begins afresh (a file with the schema but no stored version would be taken
// for a database). A "-wal", "-shm" or "-journal" that is not a regular file
// of the user's with one name is refused with the other checks of the files.
//
// What an earlier start left: a database file that holds a table of this
// program's data is opened as it is, whatever stands beside it. One from
// which nothing could be read (zero bytes, or page 1 alone, with no log
// holding more) is removed and made afresh. Renamed with its companions, as
// one, to "appdata.db.{UTC time}.aside" (a log beside an empty or missing
// database file to "appdata.db.{UTC time}.aside-wal-of-empty-db", which SQLite
// does not delete when the copy is opened) and the database made afresh: one without a table that is not
// provably empty; one holding only the first tables a creation writes
// ("migrations", "app_settings"); and, beside the marker of an unfinished
// creation ("appdata.db-creating"), one SQLite read and found is no database.
// The file is looked into read-write once the folder's lock is held, so that
// SQLite rolls back a hot rollback journal beside it (a write cut by a crash,
// the switch of a new file to WAL among them) before anything is decided; the
// look makes no "-shm" (the empty log SQLite gives a WAL file without one is
// SQLite's own and stays), and reads each SQLite result at its call. When any
// "-journal" entry was beside the file, the look checks the file ("PRAGMA
// quick_check"): SQLite deletes a journal it cannot play back, leaving the cut
// write's pages, and a damaged file is refused as below. Before that look
// plays the journal back, the file is marked to be checked ("appdata.db.damaged",
// by its device, inode, size and time of change and the word "to-check"),
// synced, and the mark goes only once the check passed: a start stopped in
// between leaves the next one a file to check. Nothing is copied
// or made beside SQLite's own recovery. A file found damaged (SQLite's
// corrupt code, "database disk image is malformed", at the look or at any
// later step, in a step's error or met by any connection of the pool, also
// where the step went on from it) is marked beside it, in
// "appdata.db.damaged", by its device, inode, size and time of change, and
// the start refused as at the look: while the mark names the file unchanged, every start
// refuses it unread; once the file was written in place (a repair), the look
// checks it whole ("PRAGMA quick_check") and the mark goes when it passes;
// a file moved out or replaced by another ends the mark. A link at
// "appdata.db" is refused by the check of the files; before the copy of what
// it leads to is advised, that file is looked at as above, marked and
// checked the same way, and a damaged one is refused as such, no copy advised. A later start reads the file once
// through its pool. A file held by another program (busy or locked) at any
// step (the look, the pool, the schema, the migration run) is refused as in
// use, naming the step.
// A failure on a full disk says which disk is full and to free space on it. The start is refused, naming
// the file, saying what to do (move it away and start with a new database,
// or put back one of the backups in the data folder's "backups"; for a file
// in use, that this clears when the other program ends) and changing
// nothing: for one SQLite could not look into (in use by another program,
// unopenable, an I/O error, damaged), one that is no database without the
// marker, and one holding only tables of another program. Anything but a regular file at the marker's path
// is refused. The marker and the folder are synced before the database file
// is first written, and the folder again once the marker is removed. Each
// failure to read, make, move or open a file names that file.
// Blocking.
Result<void> initialize_database_light_blocking(platform::shell::AppHandle& app, std::string_view app_version);
// The same on the runtime's blocking pool (null: the shared runtime).
platform::async::Task<Result<void>> initialize_database_light(std::shared_ptr<platform::shell::AppHandle> app,
                                                              std::string app_version,
                                                              platform::async::Runtime* runtime = nullptr);

// The migration run over the registered pool, on the blocking pool. Under the
// data folder's lock a recent migration guard is taken over whatever process
// it names; its failures name the database file, one on a file held by
// another program is refused as in use, and one on a full disk names it.
platform::async::Task<Result<void>> run_migrations(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string app_version,
                                                   platform::async::Runtime* runtime = nullptr);

// Closes the pool at once (every later acquisition fails) and waits, at most
// `bound`, until each lent connection has come back and been closed.
platform::async::Task<std::expected<void, platform::async::Elapsed>> wait_for_database_pool_close(
    std::shared_ptr<platform::sql::Pool> pool, platform::async::Duration bound,
    platform::async::Runtime* runtime = nullptr);

} // namespace tovalo::app_setup::database
