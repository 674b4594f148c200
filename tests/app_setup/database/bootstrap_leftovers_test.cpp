// What a start makes of the files an earlier one, the user or another
// program left in the data folder: the marker of an unfinished creation beside
// a database that holds data, a database file with nothing in it, a creation
// that stopped half-way, another program's database, a database another
// program holds, odd entries at the marker's path and at the companions'.
// Each case runs the program's database start on real files.
#include "../startup_fixture.hpp"
#include "file_bytes.hpp"

#include "app_setup/database/bootstrap.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "platform/fs/file_operations.hpp"
#include "platform/sql/sql.hpp"
#include "support/recording_file_operations.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include <chrono>
#include <functional>
#include <future>

namespace tovalo::app_setup::database {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;
namespace fs = std::filesystem;

constexpr std::string_view kRunningVersion = "2.0.60";

std::unique_ptr<sql::Connection> open_writer(const fs::path& path) {
    auto conn = sql::Connection::open(path, true);
    EXPECT_TRUE(conn) << conn.error().to_string();
    return conn ? std::move(*conn) : nullptr;
}

// The connection leaves what it wrote in the log when it closes, as a
// program that is still running (or was killed) does.
void keep_log_on_close(sql::Connection& conn) {
    ASSERT_EQ(sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
}


// SQLite deletes a rollback journal as the last step of a commit; a process
// that ends right there leaves what a kill leaves at that moment: the file
// written and a hot journal beside it holding what it was.
int end_at_the_journal_unlink(const char*) { ::_exit(0); }

// Runs `statement` on `path` in a child process that ends as its commit
// deletes the journal; whether the child ended there.
bool cut_a_rollback_write(const fs::path& path, const char* statement) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (vfs == nullptr || vfs->xSetSystemCall == nullptr ||
            vfs->xSetSystemCall(vfs, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&end_at_the_journal_unlink)) !=
                SQLITE_OK) {
            ::_exit(2);
        }
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(3);
        (void)sqlite3_exec(db, statement, nullptr, nullptr, nullptr);
        ::_exit(4); // the commit never reached the journal's removal
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folder's entries with their bytes, but for the lock file the start
// itself makes.
std::map<std::string, std::string> folder_contents(const fs::path& dir) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name == "instance.lock") continue;
        contents[name] = entry.is_regular_file() ? testing::file_bytes(entry.path()) : std::string("<not a file>");
    }
    return contents;
}

constexpr std::string_view kKeptRow =
    "INSERT INTO app_settings(key, value, created_at, updated_at) VALUES('kept', 'yes', 0, 0)";

class LeftoversTest : public testing::StartupTest {
public:
    // The makers are public for the table of cases below.
    fs::path marker() const { return db_path().string() + "-creating"; }
    // What a refusal tells the user to do, after what is wrong.
    std::string move_database_advice() const {
        const std::string db = db_path().string();
        return ". To start with a new database, quit Tovalo and move " + db + " and any " + db + "-wal, " + db +
               "-shm and " + db + "-journal beside it out of " + data_dir().string() +
               ". Tovalo keeps backups of the database in " + (data_dir() / "backups").string() +
               ": to go back to one, copy it to " + db + " once the file is moved away, and start Tovalo again.";
    }
    std::string move_entry_advice() const { return ". Move it out of " + data_dir().string() + " and start Tovalo again."; }
    static std::string wait_advice() {
        return ". This clears when the other program that has the file open ends: quit it and start Tovalo again.";
    }
    fs::path wal() const { return db_path().string() + "-wal"; }

    void make_data_dir() {
        fs::create_directories(data_dir());
        ASSERT_EQ(::chmod(data_dir().c_str(), 0700), 0);
    }

    // A database of this program with one row of the user's, made by a
    // first start; its connections closed, so it is all in the file.
    void make_database_with_data() {
        {
            auto app = new_app();
            ASSERT_TRUE(initialize_database_light_blocking(*app, kRunningVersion));
            ASSERT_TRUE(app->try_state<sql::Pool>()->execute(kKeptRow));
        }
        ASSERT_FALSE(fs::exists(wal()));
    }

    // The same with a second row committed to the log only.
    void make_database_with_rows_in_the_log() {
        make_database_with_data();
        auto conn = open_writer(db_path());
        ASSERT_TRUE(conn);
        keep_log_on_close(*conn);
        ASSERT_TRUE(conn->execute("INSERT INTO app_settings(key, value, created_at, updated_at) "
                                  "VALUES('in_log', 'yes', 0, 0)"));
        conn.reset();
        ASSERT_GT(fs::file_size(wal()), 0u);
    }

    // Page 1 alone in the file and the whole schema with its rows in the
    // log: a database copied from a program that was running.
    void make_schema_in_the_log_only() {
        make_data_dir();
        auto conn = open_writer(db_path());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode = WAL"));
        keep_log_on_close(*conn);
        ASSERT_TRUE(conn->execute_batch(db_utils::migration_system::kConsolidatedSchema));
        ASSERT_TRUE(conn->execute(kKeptRow));
        conn.reset();
        ASSERT_LE(fs::file_size(db_path()), 4096u);
        ASSERT_GT(fs::file_size(wal()), 0u);
    }

    // What a first start leaves when it stops after the file and before the schema.
    void make_page_one() {
        make_data_dir();
        auto location = *resolve_database_location(*new_app());
        ASSERT_TRUE(create_database_file(location));
        ASSERT_GT(fs::file_size(db_path()), 0u);
    }

    // A database whose tables were all dropped: no table, but its pages
    // may still hold what the tables held.
    void make_database_whose_tables_were_dropped() {
        make_data_dir();
        auto conn = open_writer(db_path());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute_batch("CREATE TABLE notes(body BLOB);"
                                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
                                        "INSERT INTO notes SELECT randomblob(1000) FROM n;"
                                        "DROP TABLE notes;"));
        conn.reset();
        ASSERT_GT(fs::file_size(db_path()), 4096u);
    }

    void make_text_file() {
        make_data_dir();
        testing::write_file_bytes(db_path(), "shopping list: milk, bread\n");
    }

    void make_empty_file() {
        make_data_dir();
        testing::write_file_bytes(db_path(), "");
    }

    void make_empty_file_with_a_log() {
        make_empty_file();
        testing::write_file_bytes(wal(), "a log that SQLite would delete unread");
    }

    // What a creation that wrote its first tables and stopped left, with the
    // version and the rows the migration run of the starts after it wrote.
    void make_first_tables_of_a_creation() {
        make_data_dir();
        auto conn = open_writer(db_path());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute_batch(
            "CREATE TABLE migrations (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
            "applied_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));"
            "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, description TEXT, "
            "created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')), "
            "updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));"
            "INSERT INTO migrations(name) VALUES('some_migration');"
            "INSERT INTO app_settings(key, value) VALUES('app_version', '2.0.59');"));
    }

    // Another program's database, with a table and an index of its own.
    void make_database_of_another_program() {
        make_data_dir();
        auto conn = open_writer(db_path());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute_batch("CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT);"
                                        "CREATE INDEX notes_body ON notes(body);"
                                        "INSERT INTO notes(body) VALUES('buy milk');"));
    }

    // The entries of the folder named "appdata.db.{time}.aside", without companions.
    std::vector<fs::path> asides() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(data_dir())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("appdata.db.") && name.ends_with(".aside")) found.push_back(entry.path());
        }
        return found;
    }
};

enum class Outcome {
    Kept,   // the start opens the database as it is, its rows intact
    Fresh,  // the file is taken as fresh and given the schema
    Aside,  // the file (with its log) is renamed aside and the schema made in a new one
    Refused,  // the start ends naming the file, which stays as it was
};

struct LeftoverCase {
    std::string name;
    void (LeftoversTest::*make)();
    bool marked;
    Outcome outcome;
    // The refusal's text after "Refusing to open the database: {path}".
    std::string refusal = {};
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class LeftoverCaseTest : public LeftoversTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverCaseTest, TheStartKeepsWhatHoldsDataAndMakesAfreshWhatHoldsNone) {
    const LeftoverCase& c = GetParam();
    (this->*c.make)();
    if (c.marked) testing::write_file_bytes(marker(), "");
    const std::string main_before = testing::file_bytes(db_path());
    const bool had_log = fs::exists(wal());
    const std::string log_before = had_log ? testing::file_bytes(wal()) : std::string();
    (void)platform::log::capture_drain();

    auto app = new_app();
    auto started = initialize_database_light_blocking(*app, kRunningVersion);
    const std::string log = logs();
    if (c.outcome == Outcome::Refused) {
        ASSERT_FALSE(started) << log;
        EXPECT_EQ(started.error(), AppError::initialization_error("Refusing to open the database: " +
                                                                  db_path().string() + c.refusal +
                                                                  move_database_advice()));
        EXPECT_EQ(testing::file_bytes(db_path()), main_before);
        EXPECT_EQ(fs::exists(wal()), had_log);
        EXPECT_EQ(fs::exists(marker()), c.marked);
        EXPECT_EQ(log.find("Applying fresh database schema"), std::string::npos) << log;
        EXPECT_FALSE(app->try_state<sql::Pool>());
        EXPECT_TRUE(asides().empty());
        return;
    }
    ASSERT_TRUE(started) << started.error().to_string() << "\n" << log;
    EXPECT_FALSE(fs::exists(marker()));
    auto pool = app->try_state<sql::Pool>();
    ASSERT_TRUE(pool);
    EXPECT_EQ(log.find("The database's creation was interrupted") != std::string::npos,
              c.marked && c.outcome == Outcome::Fresh)
        << log;

    if (c.outcome == Outcome::Kept) {
        EXPECT_EQ(log.find("Applying fresh database schema"), std::string::npos) << log;
        const auto kept = pool->query_one("SELECT value FROM app_settings WHERE key = 'kept'");
        ASSERT_TRUE(kept) << kept.error().to_string();
        EXPECT_EQ(*kept->text("value"), "yes");
        if (c.make == &LeftoversTest::make_database_with_rows_in_the_log) {
            const auto in_log = pool->query_one("SELECT value FROM app_settings WHERE key = 'in_log'");
            ASSERT_TRUE(in_log) << in_log.error().to_string();
            EXPECT_EQ(*in_log->text("value"), "yes");
        }
        EXPECT_TRUE(asides().empty());
        return;
    }

    EXPECT_NE(log.find("Applying fresh database schema"), std::string::npos) << log;
    const auto version = pool->query_one("SELECT value FROM app_settings WHERE key = 'app_version'");
    ASSERT_TRUE(version) << version.error().to_string();
    EXPECT_EQ(*version->text("value"), kRunningVersion);
    EXPECT_TRUE(pool->query_one("SELECT COUNT(*) AS n FROM sessions")) << "no schema in the new file";
    const auto aside = asides();
    if (c.outcome == Outcome::Fresh) {
        EXPECT_TRUE(aside.empty());
        return;
    }
    ASSERT_EQ(aside.size(), 1u) << log;
    EXPECT_EQ(testing::file_bytes(aside[0]), main_before);
    EXPECT_NE(log.find("Moved " + db_path().string() + " aside to " + aside[0].string()), std::string::npos) << log;
    if (had_log) {
        // SQLite would delete a log named as the copy's own beside an empty
        // copy when it is opened: such a log goes aside under another name.
        const std::string log_aside = aside[0].string() + (main_before.empty() ? "-wal-of-empty-db" : "-wal");
        EXPECT_EQ(testing::file_bytes(log_aside), log_before);
        EXPECT_FALSE(main_before.empty() && fs::exists(aside[0].string() + "-wal"));
        EXPECT_NE(log.find("Moved " + wal().string() + " aside to " + log_aside), std::string::npos) << log;
        if (main_before.empty()) EXPECT_NE(log.find("its database file is empty"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, LeftoverCaseTest,
    ::testing::Values(
        LeftoverCase{"MarkerBesideADatabaseWithData", &LeftoversTest::make_database_with_data, true, Outcome::Kept},
        LeftoverCase{"MarkerBesideADatabaseWithRowsInItsLog", &LeftoversTest::make_database_with_rows_in_the_log, true,
                     Outcome::Kept},
        LeftoverCase{"MarkerBesidePageOneAndASchemaInTheLog", &LeftoversTest::make_schema_in_the_log_only, true,
                     Outcome::Kept},
        LeftoverCase{"PageOneAndASchemaInTheLog", &LeftoversTest::make_schema_in_the_log_only, false, Outcome::Kept},
        LeftoverCase{"MarkerBesidePageOne", &LeftoversTest::make_page_one, true, Outcome::Fresh},
        LeftoverCase{"MarkerBesideAnEmptyFile", &LeftoversTest::make_empty_file, true, Outcome::Fresh},
        LeftoverCase{"PageOneAlone", &LeftoversTest::make_page_one, false, Outcome::Fresh},
        LeftoverCase{"AnEmptyFile", &LeftoversTest::make_empty_file, false, Outcome::Fresh},
        LeftoverCase{"MarkerBesideAFileThatIsNoDatabase", &LeftoversTest::make_text_file, true, Outcome::Aside},
        LeftoverCase{"MarkerBesideADatabaseWhoseTablesWereDropped",
                     &LeftoversTest::make_database_whose_tables_were_dropped, true, Outcome::Aside},
        LeftoverCase{"ADatabaseWhoseTablesWereDropped", &LeftoversTest::make_database_whose_tables_were_dropped,
                     false, Outcome::Aside},
        LeftoverCase{"AnEmptyFileWithALog", &LeftoversTest::make_empty_file_with_a_log, false, Outcome::Aside},
        LeftoverCase{"TheFirstTablesOfACreation", &LeftoversTest::make_first_tables_of_a_creation, false,
                     Outcome::Aside},
        LeftoverCase{"MarkerBesideTheFirstTablesOfACreation", &LeftoversTest::make_first_tables_of_a_creation, true,
                     Outcome::Aside},
        LeftoverCase{"AFileThatIsNoDatabase", &LeftoversTest::make_text_file, false, Outcome::Refused,
                     ": file is not a database"},
        LeftoverCase{"ADatabaseOfAnotherProgram", &LeftoversTest::make_database_of_another_program, false,
                     Outcome::Refused, " holds tables of another program (\"notes\") and none of Tovalo's"},
        LeftoverCase{"MarkerBesideADatabaseOfAnotherProgram", &LeftoversTest::make_database_of_another_program, true,
                     Outcome::Refused, " holds tables of another program (\"notes\") and none of Tovalo's"}),
    [](const ::testing::TestParamInfo<LeftoverCase>& info) { return info.param.name; });

// A FIFO at the marker's path would hold an opening for writing until some
// reader came; the start refuses any entry there but a regular file at once.
TEST_F(LeftoversTest, AnEntryAtTheMarkerThatIsNoRegularFileIsRefusedAtOnce) {
    struct Kind {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool with_database;
    };
    const fs::path elsewhere = dir_.path() / "elsewhere";
    testing::write_file_bytes(elsewhere, "not ours\n");
    const std::vector<Kind> kinds{
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"fifo beside a database", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, false},
        {"link", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, false},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        fs::remove_all(data_dir());
        if (kind.with_database) {
            make_database_with_data();
        } else {
            make_data_dir();
        }
        kind.make(marker());
        auto app = new_app();
        auto start = std::async(std::launch::async, [&] { return initialize_database_light_blocking(*app, kRunningVersion); });
        if (start.wait_for(30s) != std::future_status::ready) {
            // Free a start that waits for a reader of the FIFO, then fail.
            const int reader = ::open(marker().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            (void)start.get();
            if (reader >= 0) ::close(reader);
            ADD_FAILURE() << "the start waited on the marker";
            continue;
        }
        auto started = start.get();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), AppError::initialization_error("Refusing to open the database: " +
                                                                  marker().string() + " is not a regular file" +
                                                                  move_entry_advice()));
        EXPECT_EQ(fs::exists(db_path()), kind.with_database);
        EXPECT_FALSE(app->try_state<sql::Pool>());
        EXPECT_TRUE(fs::exists(fs::symlink_status(marker())));
        EXPECT_EQ(testing::file_bytes(elsewhere), "not ours\n");
    }
}

// The marker and its name in the folder are on disk before the database
// file is first written, so a power loss cannot keep the file and lose the
// marker; a marker that cannot be synced ends the start before any file.
TEST_F(LeftoversTest, TheMarkerAndItsFolderAreSyncedBeforeTheDatabaseIsWritten) {
    using Step = platform::fs::FileStep;
    using Entry = testing::RecordingFileOperations::Entry;
    auto files = std::make_shared<testing::RecordingFileOperations>();
    bool database_at_sync = true;
    files->before_step = [&](Step step, const fs::path&) {
        if (step == Step::DirectorySync && files->paths_of(Step::DirectorySync).empty()) {
            database_at_sync = fs::exists(fs::symlink_status(db_path()));
        }
    };
    auto app = new_app();
    ASSERT_TRUE(app->manage<platform::fs::FileOperations>(files));
    ASSERT_TRUE(initialize_database_light_blocking(*app, kRunningVersion));
    // The marker's removal, once the schema is in, is synced as its
    // creation was: a marker that came back with power would make the next
    // start doubt a finished database.
    EXPECT_EQ(files->log(), (std::vector<Entry>{{Step::Open, marker()},
                                                 {Step::DataSync, marker()},
                                                 {Step::DirectorySync, data_dir()},
                                                 {Step::Remove, marker()},
                                                 {Step::DirectorySync, data_dir()}}));
    EXPECT_FALSE(database_at_sync);
    EXPECT_FALSE(fs::exists(marker()));
}

// A marker left beside a database whose creation had finished goes, and its
// removal is synced too.
TEST_F(LeftoversTest, TheRemovalOfAStaleMarkerIsSynced) {
    using Step = platform::fs::FileStep;
    using Entry = testing::RecordingFileOperations::Entry;
    make_database_with_data();
    testing::write_file_bytes(marker(), "");
    auto files = std::make_shared<testing::RecordingFileOperations>();
    auto app = new_app();
    ASSERT_TRUE(app->manage<platform::fs::FileOperations>(files));
    ASSERT_TRUE(initialize_database_light_blocking(*app, kRunningVersion));
    EXPECT_NE(logs().find("Keeping the database found beside the mark of an unfinished creation"), std::string::npos);
    EXPECT_EQ(files->log(), (std::vector<Entry>{{Step::Remove, marker()}, {Step::DirectorySync, data_dir()}}));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(LeftoversTest, AStartWhoseMarkerCannotBeSyncedMakesNoDatabase) {
    auto files = std::make_shared<testing::RecordingFileOperations>();
    files->stop_at(platform::fs::FileStep::DirectorySync, "data", false);
    auto app = new_app();
    ASSERT_TRUE(app->manage<platform::fs::FileOperations>(files));
    auto started = initialize_database_light_blocking(*app, kRunningVersion);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code(), "DATABASE_ERROR");
    EXPECT_FALSE(fs::exists(db_path()));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(app->try_state<sql::Pool>());
}

// A database that another program holds (here in exclusive locking mode, as
// it writes on) is no proof of anything: beside a stale marker or not, the
// start ends naming the file and why, and nothing of it is moved or changed.
TEST_F(LeftoversTest, ADatabaseAnotherProgramHoldsEndsTheStartUntouched) {
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "beside a marker" : "without a marker");
        fs::remove_all(data_dir());
        make_database_with_data();
        if (marked) testing::write_file_bytes(marker(), "");
        auto holder = open_writer(db_path());
        ASSERT_TRUE(holder);
        ASSERT_TRUE(holder->execute_batch("PRAGMA locking_mode = EXCLUSIVE"));
        ASSERT_TRUE(holder->execute("INSERT INTO app_settings(key, value, created_at, updated_at) "
                                    "VALUES('held', 'yes', 0, 0)"));
        (void)platform::log::capture_drain();

        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kRunningVersion);
        ASSERT_FALSE(started) << logs();
        EXPECT_EQ(started.error(),
                  AppError::initialization_error("Refusing to open the database: " + db_path().string() +
                                                 " is in use by another program (database is locked) when "
                                                 "Tovalo read its tables" +
                                                 wait_advice()));
        EXPECT_TRUE(asides().empty());
        EXPECT_EQ(fs::exists(marker()), marked);
        EXPECT_FALSE(app->try_state<sql::Pool>());
        EXPECT_EQ(logs().find("aside"), std::string::npos) << logs();

        // The holder wrote on into the file where it was, and once it has
        // let go, the start opens that database with every row.
        ASSERT_TRUE(holder->execute("INSERT INTO app_settings(key, value, created_at, updated_at) "
                                    "VALUES('after', 'yes', 0, 0)"));
        holder.reset();
        auto again = new_app();
        ASSERT_TRUE(initialize_database_light_blocking(*again, kRunningVersion)) << logs();
        auto pool = again->try_state<sql::Pool>();
        const auto rows =
            pool->query_one("SELECT COUNT(*) AS n FROM app_settings WHERE key IN ('kept', 'held', 'after')");
        ASSERT_TRUE(rows) << rows.error().to_string();
        EXPECT_EQ(*rows->i64("n"), 3);
    }
}

// A second name at the log or its index is someone's file that SQLite would
// write the database's log into, as through a link: the start is refused
// before anything is changed or written through it.
TEST_F(LeftoversTest, ACompanionWithASecondNameIsRefusedAndLeftAlone) {
    struct LinkCase {
        std::string companion;
        bool with_database;
    };
    for (const LinkCase& c : {LinkCase{"-wal", true}, LinkCase{"-shm", true}, LinkCase{"-wal", false}}) {
        SCOPED_TRACE(c.companion + (c.with_database ? " beside a database" : " in an empty folder"));
        fs::remove_all(data_dir());
        if (c.with_database) {
            make_database_with_data();
        } else {
            make_data_dir();
        }
        // Empty, as a file SQLite would take for a log of nothing and write on.
        const fs::path canary = dir_.path() / "canary";
        testing::write_file_bytes(canary, "");
        ASSERT_EQ(::chmod(canary.c_str(), 0755), 0);
        const fs::path linked = db_path().string() + c.companion;
        ASSERT_EQ(::link(canary.c_str(), linked.c_str()), 0);

        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kRunningVersion);
        ASSERT_FALSE(started) << logs();
        EXPECT_EQ(started.error(), AppError::initialization_error("Refusing to open the database: " + linked.string() +
                                                                  " has more than one link" + move_entry_advice()));
        EXPECT_EQ(mode_of(canary), 0755u);
        EXPECT_EQ(fs::file_size(canary), 0u);
        EXPECT_EQ(fs::exists(db_path()), c.with_database);
        EXPECT_FALSE(app->try_state<sql::Pool>());
    }
}

// The files of a database moved aside go as one: when the log cannot
// follow, the database file comes back, and the next start moves the two
// under one name.
TEST_F(LeftoversTest, ADatabaseWhoseLogCannotBeMovedAsideStaysWithIt) {
    make_text_file();
    testing::write_file_bytes(wal(), "the log of the file");
    testing::write_file_bytes(marker(), "");
    auto files = std::make_shared<testing::RecordingFileOperations>();
    files->stop_at(platform::fs::FileStep::Rename, "-wal", false);
    auto app = new_app();
    ASSERT_TRUE(app->manage<platform::fs::FileOperations>(files));
    auto started = initialize_database_light_blocking(*app, kRunningVersion);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code(), "DATABASE_ERROR");
    EXPECT_EQ(started.error().detail(), "Failed to move the database file aside: " + wal().string() +
                                            ": Input/output error; the files moved before it were moved back");
    EXPECT_EQ(testing::file_bytes(db_path()), "shopping list: milk, bread\n");
    EXPECT_EQ(testing::file_bytes(wal()), "the log of the file");
    EXPECT_TRUE(asides().empty());
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_FALSE(app->try_state<sql::Pool>());

    auto again = new_app();
    ASSERT_TRUE(initialize_database_light_blocking(*again, kRunningVersion)) << logs();
    const auto aside = asides();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::file_bytes(aside[0]), "shopping list: milk, bread\n");
    EXPECT_EQ(testing::file_bytes(aside[0].string() + "-wal"), "the log of the file");
}

// A disk that takes no more while the database is made afresh, after the old
// file went aside: the failure names the file. (The process may write no file
// past 64 KiB, so the writes of the new database's log fail part-way, as on a
// full disk; SQLite calls that an I/O error rather than a full disk.)
TEST_F(LeftoversTest, ADiskThatTakesNoMoreWhileTheDatabaseIsMadeAfreshIsNamed) {
    make_text_file();
    testing::write_file_bytes(marker(), "");
    auto app = new_app();
    const Result<void> started = testing::under_file_size_limit(
        64 * 1024, [&] { return initialize_database_light_blocking(*app, kRunningVersion); });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code(), "DATABASE_ERROR");
    EXPECT_TRUE(started.error().detail().starts_with("Failed to apply embedded schema to " + db_path().string() + ": "))
        << started.error().detail();
    ASSERT_EQ(asides().size(), 1u);
    EXPECT_EQ(testing::file_bytes(asides()[0]), "shopping list: milk, bread\n");
    EXPECT_FALSE(fs::exists(db_path()));
    EXPECT_FALSE(app->try_state<sql::Pool>());
}


// A hot rollback journal is SQLite's own crash recovery, not damage: the
// start rolls it back and decides by what the file then holds. Made by
// SQLite itself, in a child cut as its commit deletes the journal: a new
// database being switched to WAL, as a first start killed at that moment
// leaves it, and a database with rows in rollback mode (a restored backup)
// whose write was cut.
TEST_F(LeftoversTest, AHotRollbackJournalIsRolledBackAndTheDatabaseOpened) {
    struct JournalCase {
        std::string name;
        bool with_rows;
        bool marked;
    };
    for (const JournalCase& c : {JournalCase{"a cut switch of a new database to WAL, beside the marker", false, true},
                                 JournalCase{"a cut switch of a new database to WAL", false, false},
                                 JournalCase{"a cut write to a database with rows", true, false},
                                 JournalCase{"a cut write to a database with rows, beside the marker", true, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        const fs::path journal = db_path().string() + "-journal";
        if (c.with_rows) {
            make_database_with_data();
            ASSERT_TRUE(open_writer(db_path())->execute_batch("PRAGMA journal_mode = DELETE"));
            ASSERT_TRUE(cut_a_rollback_write(db_path(), "INSERT INTO app_settings(key, value, created_at, updated_at) "
                                                        "VALUES('cut', 'yes', 0, 0)"));
        } else {
            make_data_dir();
            const int fd = ::open(db_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
            ASSERT_TRUE(cut_a_rollback_write(db_path(), "PRAGMA journal_mode = WAL"));
            EXPECT_EQ(fs::file_size(db_path()), 4096u);
        }
        if (c.marked) testing::write_file_bytes(marker(), "");
        ASSERT_TRUE(fs::exists(journal));
        ASSERT_GT(fs::file_size(journal), 0u);
        (void)platform::log::capture_drain();

        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kRunningVersion);
        ASSERT_TRUE(started) << started.error().to_string() << "\n" << logs();
        auto pool = app->try_state<sql::Pool>();
        ASSERT_TRUE(pool);
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_TRUE(asides().empty());
        if (c.with_rows) {
            EXPECT_EQ(logs().find("Applying fresh database schema"), std::string::npos) << logs();
            const auto kept = pool->query_one("SELECT value FROM app_settings WHERE key = 'kept'");
            ASSERT_TRUE(kept) << kept.error().to_string();
            EXPECT_EQ(*kept->text("value"), "yes");
            const auto cut = pool->query_optional("SELECT value FROM app_settings WHERE key = 'cut'");
            ASSERT_TRUE(cut) << cut.error().to_string();
            EXPECT_FALSE(*cut) << "the cut write was not rolled back";
        } else {
            EXPECT_NE(logs().find("Applying fresh database schema"), std::string::npos) << logs();
            EXPECT_TRUE(pool->query_one("SELECT COUNT(*) AS n FROM sessions")) << "no schema in the new file";
        }
    }
}

// A file the start refuses is left as it was found, and so is its folder:
// the look into it changes no file and makes no "-shm" beside it, whatever its
// journal mode and whether its log and index are there; at most SQLite's own
// empty "-wal" stays beside a WAL file that had none.
TEST_F(LeftoversTest, ARefusedFileAndItsFolderAreLeftAsFound) {
    struct RefusedCase {
        std::string name;
        std::function<void()> make;
    };
    const auto of_another_program_in_wal = [this](bool keep_log, bool keep_index) {
        make_data_dir();
        auto conn = open_writer(db_path());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE notes (body TEXT);"
                                        "INSERT INTO notes(body) VALUES('buy milk');"));
        if (keep_log) {
            keep_log_on_close(*conn);
            ASSERT_TRUE(conn->execute("INSERT INTO notes(body) VALUES('in the log')"));
        }
        conn.reset();
        ASSERT_EQ(fs::exists(wal()), keep_log);
        if (!keep_index) fs::remove(db_path().string() + "-shm");
    };
    const std::vector<RefusedCase> cases{
        {"another program's database in rollback mode", [this] { make_database_of_another_program(); }},
        {"another program's database in WAL mode, with its log and index",
         [&] { of_another_program_in_wal(true, true); }},
        {"another program's database in WAL mode, with its log and no index",
         [&] { of_another_program_in_wal(true, false); }},
        {"another program's database in WAL mode, without a log", [&] { of_another_program_in_wal(false, false); }},
        {"a file that is no database", [this] { make_text_file(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        c.make();
        const auto before = folder_contents(data_dir());
        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kRunningVersion);
        ASSERT_FALSE(started) << logs();
        EXPECT_TRUE(started.error().detail().starts_with("Refusing to open the database: " + db_path().string()))
            << started.error().detail();
        auto after = folder_contents(data_dir());
        // The empty log SQLite gives a WAL file it reads is its own: it holds
        // nothing, and the next reader of the file takes it as it is.
        if (!before.contains("appdata.db-wal") && after.contains("appdata.db-wal") && after["appdata.db-wal"].empty()) {
            after.erase("appdata.db-wal");
        }
        EXPECT_EQ(after, before);
        EXPECT_FALSE(app->try_state<sql::Pool>());
    }
}

} // namespace
} // namespace tovalo::app_setup::database
