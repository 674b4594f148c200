// Access modes of the data directory and the database files. The database
// holds every conversation and the settings, so only the owning user may read
// or change it: the directory is 0700, the database and its WAL companions 0600.
#pragma once

#include "error/app_error.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace tovalo::db_utils {

inline constexpr const char* kDatabaseFileName = "appdata.db";

// Creates the directory when missing, sets its mode, then the modes of
// "appdata.db", "-wal" and "-shm" when they exist. A missing database file
// leaves its companions' modes alone. The directory may be a symbolic link:
// what it leads to is opened and must be a directory owned by the user, and
// its mode is set through that descriptor. No database file is looked at or
// changed through a link: each must be a regular file owned by the user, or
// absent. The companions "-wal", "-shm" and "-journal" (its mode left alone)
// are looked at by name (`lstat`) before anything opens them, and each must
// be a regular file of the user's with one name, or absent. Anything else is
// a FILE_SYSTEM_ERROR naming the path and what stands there, with what to do
// ("Move it out of {dir} and start Tovalo again."), but for what would lose
// data if moved: a "-journal" or "-wal" with bytes in it that has a second
// name is to be replaced by a copy of its own, made under a new name and
// renamed over it. A link at any of the
// four names is judged by one rule: one whose file cannot be looked at (gone,
// or the look met an error, which is named) names where it leads and says to
// mount its disk or put the file back there, never to move the link; one to
// a regular file that may hold data (bytes in it, or another user's, or, for
// "appdata.db", a "-wal" or "-journal" beside it that may; not at "-shm") is
// to be replaced by a copy made under a new name beside the link and renamed
// over it only once whole: for "appdata.db" a copy SQLite makes through the
// link, which takes in the log and the journal beside the file it leads to;
// when this user may not read what is to be copied (or write a database
// whose journal must be played back first: the journal, the file and its
// folder; or, for a database in WAL mode, read its log and the log's index,
// or write the folder SQLite must make a missing one in), it names the
// owner, who alone can; only one to an empty file of the user's with nothing beside it, to
// any regular file at "-shm" (an index SQLite makes again), or to a folder,
// pipe, socket or device is to be moved out. Paths in advised commands are
// quoted for the shell. A folder, named
// pipe, socket or device at a companion's name is that entry to move, the
// database staying; an entry or folder of another user is given back with
// `chown`; and a data-folder link
// that leads nowhere (a disk not mounted) is mended. A companion that another
// program's SQLite removes while it is looked at counts as absent. A failing
// system call is an IO_ERROR naming the path too; one that cannot write in
// the folder says that it must be made writable.
Result<void> ensure_db_permissions(const std::filesystem::path& data_dir);

// Run on the database a link at "appdata.db" leads to (its path without
// links) before the copy of it is advised: nothing, and the copy is advised;
// or the refusal that stands in its place (a damaged database, which the
// copy would carry over), as the error the check returns.
using LinkedDatabaseCheck = std::function<std::optional<AppError>(const std::filesystem::path& database)>;

// The two halves of it: the directory, which can be checked at any time, and
// the files, which another program's SQLite makes and removes while it runs on
// the folder, so they are checked only once the folder is this program's.
Result<void> ensure_db_dir_permissions(const std::filesystem::path& data_dir);
Result<void> ensure_db_file_permissions(const std::filesystem::path& data_dir, const LinkedDatabaseCheck& check = {});

#ifdef TOVALO_TEST_SEAMS
// While it lives, the look at where the link at `link` leads meets `err`: a
// network disk that does not answer, or a folder the user may not search,
// which a test running as root cannot make.
class ScopedLinkTargetErrorForTests {
public:
    ScopedLinkTargetErrorForTests(std::filesystem::path link, int err);
    ~ScopedLinkTargetErrorForTests();
    ScopedLinkTargetErrorForTests(const ScopedLinkTargetErrorForTests&) = delete;
    ScopedLinkTargetErrorForTests& operator=(const ScopedLinkTargetErrorForTests&) = delete;
};

// While it lives, the look at whether this user may read or write `file`
// (the file a link leads to, or one beside it) meets `err`: another user's
// file, which a test running as root may always read.
class ScopedAccessRefusedForTests {
public:
    ScopedAccessRefusedForTests(std::filesystem::path file, int err);
    ~ScopedAccessRefusedForTests();
    ScopedAccessRefusedForTests(const ScopedAccessRefusedForTests&) = delete;
    ScopedAccessRefusedForTests& operator=(const ScopedAccessRefusedForTests&) = delete;
};
#endif

} // namespace tovalo::db_utils
