/*
 * Sends the database reset command through the dispatcher and checks the answer body, the files
 * left in the data folder, the pool and the restart flag of the fake shell. The shutdown phase
 * lives outside the fixture, so it is put back before and after a test runs. Scenarios prepare the
 * folder and the pool first, then issue the reset, then inspect what it left. An answer can arrive
 * before the restart reaches the shell, so tests that expect a restart end by polling for it. The
 * parameterized suite at the end covers backups that fail, where the reset must leave everything
 * as it was.
 */
#include "maintenance_fixture.hpp"

#include "platform/log/log.hpp"
#include "setup_handlers/phase.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

namespace tovalo::commands::maintenance {
namespace {

// Order matters here: the list is compared with the keys as they appear in the raw answer text.
const std::vector<std::string> kResultKeys{"success", "error", "backup", "message", "restartUnderway"};

class DatabaseResetTest : public MaintenanceCommandsTest {
protected:
    // The phase goes back first, so a value left by an earlier test in the same process cannot
    // make this one's reset be refused.
    void SetUp() override {
        setup_handlers::reset_shutdown_phase_for_tests();
        MaintenanceCommandsTest::SetUp();
    }
    void TearDown() override { setup_handlers::reset_shutdown_phase_for_tests(); }

    // Matches on the prefix alone, so a stray companion or partial copy of a backup would be
    // counted too. The data folder must exist, because the directory iterator throws otherwise.
    // Names come in no particular order.
    std::vector<std::string> reset_backups() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("appdata_reset_backup_")) names.push_back(name);
        }
        return names;
    }

    // The background restart a reset hands over reaches the shell; waited for so
    // that it does not outlive the test.
    bool restart_reached_shell() const {
        // Polls at most 1000 times with 10 ms between, about 10 seconds, and stops early once the
        // flag is set. The flag is read once more afterwards, so a restart during the last sleep
        // still counts.
        for (int i = 0; i < 1000 && !shell_->restarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return shell_->restarted();
    }

    // A reset answered with a result: its body, checked for the five keys in
    // their order, and what it logged.
    struct LoggedReset {
        nlohmann::json result;
        std::string log;
    };
    LoggedReset reset_with_log() {
        platform::log::capture_start();
        // The 30 second wait replaces the default of 10, leaving room for a reset that spends 5
        // seconds waiting for connections. The log is taken right after the answer, so it holds
        // what was written up to then.
        auto [ok, raw] = call_raw("reset_database_command", nlohmann::json::object(), std::chrono::seconds(30));
        LoggedReset out{nullptr, platform::log::capture_take()};
        EXPECT_TRUE(ok) << raw;
        // Checked on the raw text, because the plain nlohmann::json type parsed below sorts its
        // keys and would lose the order.
        EXPECT_EQ(keys_in_order(raw), kResultKeys);
        out.result = nlohmann::json::parse(raw);
        return out;
    }

    // Replaces an existing file. The parent folder must already exist; a failed open is not
    // reported here.
    static void write_file(const std::filesystem::path& path, std::string_view text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
};

TEST_F(DatabaseResetTest, ABackedUpResetRemovesTheFilesAndRestarts) {
    open_database();
    // A marker row, looked up later in the backup to show that the copy carries the data and not
    // just the schema.
    ASSERT_TRUE(pool_->execute("INSERT INTO error_logs (level, message) VALUES ('INFO', 'kept')"));

    const auto result = reset_with_log().result;
    EXPECT_EQ(result["success"], true) << result;
    EXPECT_TRUE(result["error"].is_null());
    EXPECT_EQ(result["message"], "Database reset complete. The application is restarting.");
    EXPECT_EQ(result["restartUnderway"], true);

    const std::filesystem::path backup = result["backup"].get<std::string>();
    const auto name = backup.filename().string();
    EXPECT_EQ(backup.parent_path(), data_dir());
    // The prefix has 21 characters, then come 36 more and the 3 of ".db", so the name is 60
    // characters long.
    ASSERT_EQ(name.size(), std::string("appdata_reset_backup_").size() + 36 + 3) << name;
    EXPECT_TRUE(name.ends_with(".db"));
    EXPECT_EQ(reset_backups(), std::vector<std::string>{name});
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: the owner may read and write,
    // group and others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto copy = platform::sql::Connection::open(backup, false, true);
    ASSERT_TRUE(copy);
    auto kept = (*copy)->query_one("SELECT COUNT(*) FROM error_logs WHERE message = 'kept'");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept->at(0).integer(), 1);

    for (const char* file : {"appdata.db", "appdata.db-wal", "appdata.db-shm"}) {
        EXPECT_FALSE(std::filesystem::exists(data_dir() / file)) << file;
    }
    // The pool is closed for good.
    EXPECT_FALSE(pool_->acquire());
    EXPECT_TRUE(restart_reached_shell());
}

TEST_F(DatabaseResetTest, AResetIsRefusedWhileAnExitOrRestartRuns) {
    open_database();
    // The swap succeeds only from Idle, which SetUp guarantees. It stands for an exit that is
    // already under way when the reset arrives.
    ASSERT_TRUE(setup_handlers::compare_and_swap_shutdown_phase(setup_handlers::ShutdownPhase::Idle,
                                                                setup_handlers::ShutdownPhase::ExitInProgress));
    auto [ok, error] = call("reset_database_command");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error["code"], "APPLICATION_ERROR");
    EXPECT_EQ(error["message"], "Application error: Database reset cannot start while an application shutdown or "
                                "restart is already in progress");
    // A refused reset never took the phase, so it must not put it back to Idle; that would release
    // the running exit's claim.
    EXPECT_EQ(setup_handlers::shutdown_phase(), setup_handlers::ShutdownPhase::ExitInProgress);
    EXPECT_TRUE(std::filesystem::exists(database_path()));
    EXPECT_TRUE(pool_->acquire());
}

TEST_F(DatabaseResetTest, WithoutADatabaseFileNoBackupIsMadeAndTheCompanionsGo) {
    // The live pool's file lies elsewhere: the data folder holds only the
    // companions of a database file that is gone.
    open_database(dir_.path() / "live" / "appdata.db");
    // Opening the database created only the "live" folder, so the data folder has to be made
    // before files can be written to it.
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "appdata.db-wal", "wal");
    write_file(data_dir() / "appdata.db-shm", "shared memory");
    auto [ok, result] = call("reset_database_command");
    ASSERT_TRUE(ok) << result;
    EXPECT_EQ(result["success"], true) << result;
    // With no database file there is nothing to save, so a null backup goes together with success
    // here, unlike in the failed backup cases.
    EXPECT_TRUE(result["backup"].is_null());
    EXPECT_EQ(result["restartUnderway"], true);
    EXPECT_TRUE(reset_backups().empty());
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "appdata.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "appdata.db-shm"));
    EXPECT_TRUE(restart_reached_shell());
}

TEST_F(DatabaseResetTest, WithoutADataFolderTheResetAnswersTheLocationErrorAndReleasesThePhase) {
    auto dirs = shell_->directories();
    // An empty path is how the fake shell shows that it has no data folder. The helpers built on
    // that path are not used after this.
    dirs.local_data.clear();
    shell_->set_directories(dirs);
    auto [ok, error] = call("reset_database_command");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error["code"], "INITIALIZATION_ERROR") << error;
    // If the phase stayed claimed after this error, the next reset would be refused as if a
    // shutdown were running.
    EXPECT_EQ(setup_handlers::shutdown_phase(), setup_handlers::ShutdownPhase::Idle);
    EXPECT_FALSE(shell_->restarted());
}

TEST_F(DatabaseResetTest, OfTwoResetsStartedAtOnceExactlyOneProceeds) {
    open_database();
    std::promise<void> go;
    // A shared future lets both threads wait on the same promise; each lambda copy holds its own
    // handle.
    auto start = go.get_future().share();
    auto reset = [this, start] {
        start.wait();
        return call("reset_database_command");
    };
    // The async policy forces a separate thread. A deferred call would run only inside get(), and
    // the two resets would go one after the other.
    auto first = std::async(std::launch::async, reset);
    auto second = std::async(std::launch::async, reset);
    go.set_value();
    std::vector<std::pair<bool, nlohmann::json>> answers{first.get(), second.get()};

    // Either thread may win, so the outcomes are counted instead of tied to first or second. The
    // threads can still happen to run in turn, so the counts hold only if the winner keeps the
    // phase after it has answered.
    int proceeded = 0;
    int refused = 0;
    for (const auto& [ok, body] : answers) {
        if (ok) {
            ++proceeded;
            EXPECT_EQ(body["success"], true) << body;
        } else {
            ++refused;
            EXPECT_EQ(body["code"], "APPLICATION_ERROR") << body;
            EXPECT_EQ(body["message"], "Application error: Database reset cannot start while an application "
                                       "shutdown or restart is already in progress");
        }
    }
    EXPECT_EQ(proceeded, 1);
    EXPECT_EQ(refused, 1);
    // A single backup shows that the refused reset stopped before it copied anything.
    EXPECT_EQ(reset_backups().size(), 1u);
    EXPECT_TRUE(restart_reached_shell());
}

TEST_F(DatabaseResetTest, AFileThatCannotBeRemovedIsReportedAndTheOthersGo) {
    // SQLite needs the WAL name of its own file, so the live pool's file lies
    // elsewhere and the data folder holds the files the reset deletes.
    open_database(dir_.path() / "live" / "appdata.db");
    std::filesystem::create_directories(data_dir());
    // The text is no SQLite database, yet a backup path is expected below: the file only has to be
    // present for the reset to make one.
    write_file(database_path(), "database");
    // A directory under the WAL name makes the removal fail with EISDIR, whatever the permissions
    // of the user running the test.
    std::filesystem::create_directory(data_dir() / "appdata.db-wal");
    write_file(data_dir() / "appdata.db-shm", "shared memory");

    const auto [result, log] = reset_with_log();
    // The system's own wording is taken from strerror. The same text must appear in the answer and
    // in the log.
    const auto failure =
        fmt::format("Failed to remove {}: {}", (data_dir() / "appdata.db-wal").string(), std::strerror(EISDIR));
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], "Could not remove existing database files: " + failure);
    EXPECT_EQ(result["message"], "Database reset was incomplete. The application is restarting to recover.");
    EXPECT_EQ(result["restartUnderway"], true);
    EXPECT_TRUE(result["backup"].is_string()) << result;
    EXPECT_NE(log.find("ERROR app::commands::maintenance::database: [DatabaseMaintenance] " + failure),
              std::string::npos)
        << log;

    // One failed removal must not stop the rest: the database and the shared-memory file are gone,
    // and only the directory remains.
    EXPECT_FALSE(std::filesystem::exists(database_path()));
    EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "appdata.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "appdata.db-shm"));
    EXPECT_TRUE(restart_reached_shell());
}

// The page gets the failure text with the folder's invalid bytes replaced.
TEST_F(DatabaseResetTest, ARemovalFailureInAFolderNameThatIsNotUtf8IsAnsweredLossily) {
    use_data_folder_not_utf8();
    open_database(dir_.path() / "live" / "appdata.db");
    // Creates the data folder and the blocking directory in one call. There is no appdata.db,
    // which is why the backup is null below.
    std::filesystem::create_directories(data_dir() / "appdata.db-wal");

    const auto result = reset_with_log().result;
    // The folder is named "data-" plus the byte 0xFF, which is not valid UTF-8, so the page reads
    // "data-" followed by U+FFFD.
    EXPECT_EQ(result["error"],
              fmt::format("Could not remove existing database files: Failed to remove {}/data-\uFFFD/appdata.db-wal: {}",
                          dir_.path().string(), std::strerror(EISDIR)));
    EXPECT_TRUE(result["backup"].is_null());
    EXPECT_EQ(result["restartUnderway"], true);
    EXPECT_TRUE(restart_reached_shell());
}

// Waits the real five seconds: the bound is the reset's own.
TEST_F(DatabaseResetTest, AConnectionHeldPastTheBoundLeavesTheFilesAndStillRestarts) {
    open_database();
    // Has to be taken before the reset starts, since the pool hands out nothing once it is closed.
    auto held = pool_->acquire();
    ASSERT_TRUE(held);
    // Written through the held connection, so the WAL and shared-memory files exist.
    ASSERT_TRUE((*held)->execute("INSERT INTO error_logs (level, message) VALUES ('INFO', 'kept')"));

    const auto started = std::chrono::steady_clock::now();
    const auto result = reset_with_log().result;
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], "Database activity did not stop within 5 seconds; database files were left unchanged");
    EXPECT_EQ(result["message"],
              "Database reset could not safely remove the files. The application is restarting to recover.");
    EXPECT_EQ(result["restartUnderway"], true);
    // The backup exists although no file was removed, so it was made even though the connection
    // never came back.
    EXPECT_TRUE(result["backup"].is_string()) << result;
    // Only the lower bound is checked here; the 30 second wait for the answer limits the other
    // side.
    EXPECT_GE(waited, std::chrono::seconds(5));

    for (const char* file : {"appdata.db", "appdata.db-wal", "appdata.db-shm"}) {
        EXPECT_TRUE(std::filesystem::exists(data_dir() / file)) << file;
    }
    // The pool stays closed; the held connection still reads the untouched file.
    EXPECT_FALSE(pool_->acquire());
    auto kept = (*held)->query_one("SELECT COUNT(*) FROM error_logs WHERE message = 'kept'");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept->at(0).integer(), 1);
    held->release();
    EXPECT_TRUE(restart_reached_shell());
}

// A backup that fails answers before anything changes: the files, the pool and
// the shutdown phase are as they were, and no copy is left behind.
class ResetBackupFailureTest;

// Holds a pointer to a member function, so the preparation runs on the current test's own fixture,
// after SetUp has built its shell. The class is declared ahead because the pointer type needs its
// name.
struct BackupFailureCase {
    const char* name;
    // Prepares the folder and the database; answers the backup's failure text.
    std::string (ResetBackupFailureTest::*prepare)();
};

// The preparation methods are public because their addresses are taken outside the class, where
// the suite is instantiated.
class ResetBackupFailureTest : public DatabaseResetTest, public ::testing::WithParamInterface<BackupFailureCase> {
public:
    std::string integrity_rows_joined() {
        open_database();
        const auto rows = write_not_null_violations();
        // Guards the two index accesses below. The returned text matches no real failure, so the
        // comparison in the test fails and shows the reason.
        if (rows.size() != 2) return "two integrity rows expected";
        // Gives "Database backup integrity check failed: NULL value in loose.x; NULL value in
        // loose.y".
        return fmt::format("Database backup integrity check failed: {}; {}", rows[0], rows[1]);
    }
    // SQLite's integrity check does not look at foreign keys, so this child row with parent 7
    // missing needs a check of its own.
    std::string foreign_key_violation() {
        open_database();
        write_foreign_key_violation();
        return "Database backup contains foreign key violations";
    }
    std::string folder_name_not_utf8() {
        // Must come before the database is opened, because the database path is read from the
        // shell's directories at that moment.
        use_data_folder_not_utf8();
        open_database();
        return "Database backup path is not valid Unicode";
    }
};

TEST_P(ResetBackupFailureTest, NothingChanges) {
    const auto expected = (this->*GetParam().prepare)();
    // A failed ASSERT inside a preparation returns only from the helper it stands in, so the test
    // has to stop itself here.
    ASSERT_FALSE(HasFatalFailure());
    const auto [result, log] = reset_with_log();
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["error"], expected);
    EXPECT_TRUE(result["backup"].is_null());
    EXPECT_EQ(result["message"], "Database reset did not start because a valid backup could not be created.");
    EXPECT_EQ(result["restartUnderway"], false);
    EXPECT_NE(log.find("WARN app::commands::maintenance::database: [DatabaseMaintenance] Failed to create a valid "
                       "backup before reset: " + expected),
              std::string::npos)
        << log;

    // Back at Idle, so the user can try the reset again without restarting.
    EXPECT_EQ(setup_handlers::shutdown_phase(), setup_handlers::ShutdownPhase::Idle);
    EXPECT_TRUE(reset_backups().empty());
    EXPECT_TRUE(std::filesystem::exists(database_path()));
    EXPECT_TRUE(pool_->acquire());
    EXPECT_FALSE(shell_->restarted());
}

// The last argument turns each case's name into the test's suffix, as in
// "Backup/ResetBackupFailureTest.NothingChanges/ForeignKeyViolation". Such names may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Backup, ResetBackupFailureTest,
    ::testing::Values(BackupFailureCase{"IntegrityRowsJoined", &ResetBackupFailureTest::integrity_rows_joined},
                      BackupFailureCase{"ForeignKeyViolation", &ResetBackupFailureTest::foreign_key_violation},
                      BackupFailureCase{"FolderNameNotUtf8", &ResetBackupFailureTest::folder_name_not_utf8}),
    [](const ::testing::TestParamInfo<BackupFailureCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tovalo::commands::maintenance
