// The database start beside another program that uses the same file: a
// database browser, a backup tool or a `sqlite3` session that opens, reads,
// writes and closes while Tovalo starts. The client is a process of its own
// with its own SQLite, on the real file, and the starts run the program's
// own start path; the named steps of the start's look into the file let the
// client act at the moment that matters.
#include "../startup_fixture.hpp"

#include "app_setup/database/bootstrap.hpp"
#include "platform/sql/sql.hpp"
#include "utils/seams/step_hook.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::app_setup::database {
namespace {

namespace sql = platform::sql;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kClientTestVersion = "2.0.60";

// A client in a child process that does one thing at a time when told:
// 'o' opens the file and begins a read (SQLite makes the "-wal" and "-shm"
// of a WAL file that had none), 'w' ends the read and commits a row of its
// own, 'c' closes. Each is answered once done; at the end it tells how many
// rows committed.
class ScriptedClient {
public:
    explicit ScriptedClient(const fs::path& db) {
        int to_child[2];
        int to_parent[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(to_parent, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            run(db, to_child[0], to_parent[1]);
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        commands_ = to_child[1];
        answers_ = to_parent[0];
    }
    ~ScriptedClient() { (void)finish(); }
    ScriptedClient(const ScriptedClient&) = delete;
    ScriptedClient& operator=(const ScriptedClient&) = delete;

    bool started() const { return pid_ > 0; }

    // Whether the client did `command` within ten seconds.
    bool tell(char command) const {
        if (::write(commands_, &command, 1) != 1) return false;
        pollfd p{answers_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        char done = 0;
        return ::read(answers_, &done, 1) == 1 && done == command;
    }

    // Ends the client; the number of rows that committed, or -1.
    long finish() {
        if (pid_ <= 0) return -1;
        (void)::write(commands_, "q", 1);
        ::close(commands_);
        std::string text;
        char buffer[32];
        ssize_t n = 0;
        while ((n = ::read(answers_, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
        ::close(answers_);
        int status = 0;
        (void)::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return -1;
        return std::stol(text);
    }

private:
    [[noreturn]] static void run(const fs::path& db, int commands, int answers) {
        sqlite3* conn = nullptr;
        long committed = 0;
        bool failed = false;
        char command = 0;
        while (::read(commands, &command, 1) == 1 && command != 'q') {
            if (command == 'o') {
                failed |= sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK;
                (void)sqlite3_busy_timeout(conn, 5000);
                failed |= sqlite3_exec(conn, "BEGIN; SELECT COUNT(*) FROM app_settings", nullptr, nullptr, nullptr) !=
                          SQLITE_OK;
            } else if (command == 'w') {
                failed |= sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK;
                const std::string insert = "INSERT INTO app_settings(key, value, created_at, updated_at) "
                                           "VALUES('client-" + std::to_string(committed) + "', 'yes', 0, 0)";
                if (sqlite3_exec(conn, insert.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) ++committed;
            } else if (command == 'c') {
                failed |= sqlite3_close_v2(conn) != SQLITE_OK;
                conn = nullptr;
            }
            if (::write(answers, &command, 1) != 1) ::_exit(1);
        }
        const std::string text = std::to_string(committed);
        const bool written = ::write(answers, text.data(), text.size()) == ssize_t(text.size());
        ::_exit(written && !failed ? 0 : 1);
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

class BesideAClientTest : public testing::StartupTest {};

// The client opens the file just after the start's look did, before the
// look's first read, so that the log SQLite makes for it is the client's and
// the look meets the client's lock. The look leaves that log alone; the start
// comes up beside the client, which then commits into the log and closes;
// the database stays whole and keeps every row the client committed, start
// after start.
TEST_F(BesideAClientTest, StartsBesideAClientThatOpensWritesAndClosesLeaveTheDatabaseWhole) {
    {
        auto app = new_app();
        ASSERT_TRUE(initialize_database_light_blocking(*app, kClientTestVersion));
    }
    const fs::path log = db_path().string() + "-wal";
    ASSERT_FALSE(fs::exists(log));
    ScriptedClient client(db_path());
    ASSERT_TRUE(client.started());
    bool opened = false;
    utils::seams::ScopedStepHookForTests hook([&](std::string_view step) {
        if (step == "database look: opened") opened = client.tell('o');
    });

    constexpr int kStarts = 20;
    for (int i = 0; i < kStarts; ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        opened = false;
        auto app = new_app();
        auto started = initialize_database_light_blocking(*app, kClientTestVersion);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(started) << started.error().to_string() << "\n" << logs();
        ASSERT_TRUE(client.tell('w'));
        ASSERT_TRUE(client.tell('c'));
        const auto rows =
            app->try_state<sql::Pool>()->query_one("SELECT COUNT(*) AS n FROM app_settings WHERE key LIKE 'client-%'");
        ASSERT_TRUE(rows) << rows.error().to_string();
        EXPECT_EQ(*rows->i64("n"), i + 1);
        (void)platform::log::capture_drain();
    }
    const long committed = client.finish();
    ASSERT_EQ(committed, kStarts);

    auto check = sql::Connection::open(db_path(), false);
    ASSERT_TRUE(check) << check.error().to_string();
    const auto integrity = (*check)->query_one("PRAGMA integrity_check");
    ASSERT_TRUE(integrity) << integrity.error().to_string();
    EXPECT_EQ(*integrity->text("integrity_check"), "ok");
    const auto rows = (*check)->query_one("SELECT COUNT(*) AS n FROM app_settings WHERE key LIKE 'client-%'");
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(*rows->i64("n"), committed);
}

// A program in rollback mode (a `sqlite3` session, a backup tool) that takes
// its lock at one step of the start and keeps it past the step's wait: the
// start is refused as the file being in use, naming the step, whatever step
// it is; never with SQLite's "not an error" or the advice to move the file
// and its live journal away.
TEST_F(BesideAClientTest, ARollbackWriterThatHoldsItsLockAtAnyStepOfTheStartIsNamedAsHoldingTheFile) {
    struct Holding {
        std::string name;
        // What the writer does at each named step of the start.
        std::vector<std::pair<std::string, std::string>> at_steps;
        // The writer takes its lock once the database start is up, before the
        // migration run.
        bool before_the_migrations = false;
        std::string step;
    };
    const std::vector<Holding> cases{
        // The look first meets the lock, then reads the tables beside the
        // holder, which takes its lock again before the schema is read.
        {"between the look's reads",
         {{"database look: opened", "BEGIN EXCLUSIVE"},
          {"database look: beside the holder", "COMMIT"},
          {"database look: read the tables", "BEGIN EXCLUSIVE"}},
         false,
         "read its schema"},
        {"before the first read through the pool",
         {{"database start: connecting the pool", "BEGIN EXCLUSIVE"}},
         false,
         "first read it through its connections"},
        {"before the migration run", {}, true, "ran its migrations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        {
            auto app = new_app();
            ASSERT_TRUE(initialize_database_light_blocking(*app, kClientTestVersion));
        }
        auto writer = sql::Connection::open(db_path(), false);
        ASSERT_TRUE(writer);
        ASSERT_TRUE((*writer)->execute_batch("PRAGMA journal_mode = DELETE"));
        std::vector<std::string> failures;
        utils::seams::ScopedStepHookForTests hook([&](std::string_view step) {
            for (const auto& [at, statement] : c.at_steps) {
                if (step != at) continue;
                if (auto done = (*writer)->execute_batch(statement); !done) failures.push_back(done.error().to_string());
            }
        });
        auto app = new_app();
        Result<void> started;
        if (c.before_the_migrations) {
            // Its read keeps the file in rollback mode while the start is up.
            ASSERT_TRUE((*writer)->execute_batch("BEGIN; SELECT COUNT(*) FROM app_settings;"));
            ASSERT_TRUE(initialize_database_light_blocking(*app, kClientTestVersion)) << logs();
            ASSERT_TRUE((*writer)->execute_batch("COMMIT; BEGIN EXCLUSIVE;"));
            started = testing::run(*runtime_, run_migrations(app, std::string(kClientTestVersion), runtime_.get()));
        } else {
            started = initialize_database_light_blocking(*app, kClientTestVersion);
        }
        EXPECT_TRUE(failures.empty()) << failures.front();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().to_string(),
                  AppError::initialization_error(
                      "Refusing to open the database: " + db_path().string() +
                      " is in use by another program (database is locked) when Tovalo " + c.step +
                      ". This clears when the other program that has the file open ends: quit it and start Tovalo "
                      "again.")
                      .to_string());
        EXPECT_FALSE((*writer)->is_autocommit());
        ASSERT_TRUE((*writer)->execute_batch("COMMIT"));
    }
}

// Whether a step met the file in use is what SQLite answered, carried in the
// error from the SQL layer up through each error made to stand for it: an
// error that says it in other words is still the file in use at its step,
// and one whose words only quote a code ("(code: 5)", here from a version
// string stored in the file) is answered as it is.
TEST_F(BesideAClientTest, AStepMeetsTheFileInUseByTheCodeItsErrorCarriesNotByItsWords) {
    {
        auto app = new_app();
        ASSERT_TRUE(initialize_database_light_blocking(*app, kClientTestVersion));
    }
    auto holder = sql::Connection::open(db_path(), false);
    auto blocked = sql::Connection::open(db_path(), false);
    ASSERT_TRUE(holder && blocked);
    ASSERT_TRUE((*holder)->execute_batch("BEGIN EXCLUSIVE"));
    const auto busy = (*blocked)->execute_batch("BEGIN EXCLUSIVE");
    ASSERT_FALSE(busy);
    const std::string in_use = AppError::initialization_error(
                                   "Refusing to open the database: " + db_path().string() +
                                   " is in use by another program (database is locked) when Tovalo read its "
                                   "settings. This clears when the other program that has the file open ends: quit "
                                   "it and start Tovalo again.")
                                   .to_string();
    const AppError quoting = AppError::database_error("Invalid stored database version '2.0.60 (code: 5)'");
    const std::vector<std::pair<AppError, std::string>> cases{
        {sql::database_error("Failed to read the settings", busy.error()), in_use},
        {AppError::database_error("The settings could not be read").caused_by(busy.error()), in_use},
        {quoting, quoting.to_string()},
    };
    const auto app = new_app();
    for (const auto& [error, answer] : cases) {
        SCOPED_TRACE(error.to_string());
        EXPECT_EQ(refused_if_database_in_use_or_damaged(*app, "read its settings", error).to_string(), answer);
    }
    ASSERT_TRUE((*holder)->execute_batch("COMMIT"));

    // The same quote through the start's own step: the migration run reads
    // the stored version, which is no version.
    ASSERT_TRUE((*holder)->execute_batch(
        "UPDATE app_settings SET value = '2.0.60 (code: 5)' WHERE key = 'app_version'"));
    holder->reset();
    blocked->reset();
    auto started = new_app();
    ASSERT_TRUE(initialize_database_light_blocking(*started, kClientTestVersion)) << logs();
    const auto migrated =
        testing::run(*runtime_, run_migrations(started, std::string(kClientTestVersion), runtime_.get()));
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind(), ErrorKind::DatabaseError);
    EXPECT_TRUE(migrated.error().detail().starts_with("Invalid stored database version '2.0.60 (code: 5)': "))
        << migrated.error().to_string();
}

} // namespace
} // namespace tovalo::app_setup::database
