/*
 * Runs run_critical_initialization on a real database file and checks what it leaves: file modes,
 * settings, schema, registered app state and the order of its log lines. run_phase blocks until
 * the phase ends, while open_db and the helpers built on it read or change the same file through
 * pools of their own, as things stand between two starts. A later start is mostly played by
 * running the phase once, altering the file, resetting the static file lock manager and running
 * the phase again with a new app. Work that the phase leaves to the background is polled for with
 * eventually.
 */
#include "startup_fixture.hpp"

#include "agents/codex/command_output/staged.hpp"
#include "app_setup/critical_initialization.hpp"
#include "app_setup/database/instance_lock.hpp"
#include "app_setup/device_link/availability.hpp"
#include "app_setup/device_link/task.hpp"
#include "app_setup/device_link/task_state.hpp"
#include "db_utils/error_log_repository.hpp"
#include "db_utils/migration_system/guards.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/process/child.hpp"
#include "platform/sql/sql.hpp"
#include "services/agent_tools/html_document/sweep.hpp"
#include "services/history/history_sequencer.hpp"
#include "services/mobile/availability_power.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/locking/manager.hpp"
#include "support/hang_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovalo::app_setup {
namespace {

using namespace std::chrono_literals;
namespace sql = platform::sql;

// The running app's version in these tests; stored versions and the texts of the log lines are
// compared with it.
constexpr std::string_view kVersion = "2.0.60";

// Scripted stand-ins for the subsystems the phase calls into; each logs a
// line, so the log shows where in the phase it was called.
struct ScriptedStageCleanup final : agents::codex::command_output::staged::CommandOutputStageCleanup {
    std::size_t removed = 0;
    std::filesystem::path seen;
    std::size_t cleanup_abandoned_command_output_stages(const std::filesystem::path& directory) override {
        seen = directory;
        LOG_INFO("app::test", "stage clean-up in {}", directory.string());
        return removed;
    }
};
// Logs the call and sweeps nothing, so that its place in the order of steps is fixed and no
// background work follows.
struct ScriptedSweep final : services::agent_tools::html_document::UnpublishedDocumentSweep {
    void spawn_unpublished_document_sweep(std::shared_ptr<platform::shell::AppHandle>) override {
        LOG_INFO("app::test", "document sweep started");
    }
};

class CriticalPhaseTest : public testing::StartupTest {
protected:
    // Two results are nested here: the outer one is empty when the hang guard ran out, the inner
    // one is the phase's own. The first is turned into an error, so a hang fails a test with a
    // message and does not block it.
    Result<void> run_phase(const std::shared_ptr<testing::RecordingAppHandle>& app,
                           std::string_view version = kVersion) {
        CriticalInitOptions options;
        options.app_version = std::string(version);
        // The phase gets the same runtime that block_on drives.
        options.runtime = runtime_.get();
        auto done = platform::async::block_on(*runtime_, run_critical_initialization(app, options), tovalo::testing::kHangGuard);
        if (!done) return Err(AppError::internal_error("the critical phase did not finish"));
        return std::move(*done);
    }

    // A second pool on the file, as another tool would open it.
    std::shared_ptr<sql::Pool> open_db() {
        auto pool = sql::Pool::connect(db_path(), sql::PoolOptions{});
        // An ASSERT would not compile here, as it returns without a value; hence the EXPECT and
        // the null result.
        EXPECT_TRUE(pool);
        return pool ? *pool : nullptr;
    }
    std::optional<std::string> setting(std::string_view key) {
        auto row = open_db()->query_optional("SELECT value FROM app_settings WHERE key = ?", {key});
        // A failed query and a missing row both give nullopt. A stored empty text gives an empty
        // string, so it stays distinct from a missing key.
        if (!row || !*row) return std::nullopt;
        return *(*row)->text("value");
    }
    void put_setting(std::string_view key, std::string_view value) {
        // Inserts or overwrites, so a test need not know whether an earlier start already stored
        // the key.
        ASSERT_TRUE(open_db()->execute("INSERT INTO app_settings (key, value) VALUES (?, ?) "
                                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                       {key, value}));
    }
    std::vector<std::string> schema() {
        // SQLite keeps no SQL text for its automatic indexes, and joining a NULL would turn the
        // whole entry into NULL; IFNULL prevents that. The sort gives two readings the same order,
        // so they can be compared directly.
        auto rows = open_db()->query("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') AS entry FROM sqlite_master "
                                     "ORDER BY type, name");
        std::vector<std::string> out;
        if (rows) {
            for (const auto& row : *rows) out.push_back(*row.text("entry"));
        }
        return out;
    }
};

TEST_F(CriticalPhaseTest, AFirstStartCreatesThePrivateDatabaseAndLogsEachStep) {
    // A mask of 077 would turn a file created with 0666 into 0600 and hide the mistake; with 0 the
    // mode asked for is the mode seen. The old mask is put back before the first assertion, since
    // a failing one leaves the test.
    const mode_t old_mask = ::umask(0);  // the modes must not rely on the umask
    auto app = new_app();
    auto done = run_phase(app);
    ::umask(old_mask);
    ASSERT_TRUE(done) << done.error().to_string();

    EXPECT_EQ(mode_of(data_dir()), 0700u);
    // SQLite removes the -wal and -shm files when the last connection closes. They can be checked
    // here because app still holds the phase's pool.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const auto file = data_dir() / (std::string("appdata.db") + suffix);
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(mode_of(file), 0600u) << file;
    }
    EXPECT_EQ(setting("app_version"), "2.0.60");
    // The migration run sets this key as its guard while it works, and a finished run must have
    // cleared it.
    EXPECT_EQ(setting("migrations_in_progress"), std::nullopt);
    const auto entries = schema();
    // The blank after the name keeps a table whose name merely begins with error_logs from
    // matching.
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.starts_with("table error_logs "); }));

    const std::string db = db_path().string();
    // A fresh database already counts as being at the app's version when the migrations are
    // planned, hence "unchanged" on a first start.
    EXPECT_TRUE(in_order(logs(), {
        "INFO app::app_setup: Starting critical initialization phase...\n",
        "INFO app::db_utils::connection_manager: Ensuring database permissions\n",
        // The folder is this program's before the database is created or opened.
        "INFO app::app_setup::database::instance_lock: Holding the data folder lock " +
            (data_dir() / "instance.lock").string() + "\n",
        "INFO app::app_setup::database::bootstrap: Database file does not exist. Creating new database at: " + db + "\n",
        "INFO app::app_setup::database::bootstrap: Connecting to database at: " + db + "\n",
        "INFO app::app_setup::database::bootstrap: Applying fresh database schema\n",
        "INFO app::db_utils::migration_system::schema: Applying embedded consolidated schema to fresh database\n",
        "INFO app::db_utils::migration_system::schema: Database bootstrap: consolidated schema applied (fresh DB)\n",
        "INFO app::app_setup::database::bootstrap: Fresh database schema applied successfully\n",
        "INFO app::app_setup::database::bootstrap: Light database initialization complete\n",
        "INFO app::app_setup: Database light initialization completed\n",
        "INFO app::db_utils::migration_system::planning: App version unchanged (2.0.60). Checking unapplied migrations\n",
        "INFO app::app_setup: Migrations completed in critical phase\n",
        "INFO app::app_setup::database::repositories: ErrorLogRepository wired\n",
        "INFO app::app_setup::database::repositories: SettingsRepository wired\n",
        "INFO app::app_setup::database::repositories: SessionRepository wired\n",
        "INFO app::app_setup: Database repositories wired successfully\n",
        "INFO app::app_setup: HistoryStateSequencer initialized\n",
        "INFO app::app_setup::file_management: File lock manager initialized and registered in app state\n",
        "INFO app::app_setup: File lock manager initialized (critical phase)\n",
        "INFO app::app_setup: Critical initialization phase completed successfully\n",
    }));
    EXPECT_EQ(logs().find("Removed "), std::string::npos);  // no abandoned stages: no line

    // Everything the phase registers, once; the lock manager shared with the static.
    EXPECT_TRUE(app->try_state<sql::Pool>());
    EXPECT_TRUE(app->try_state<db_utils::ErrorLogRepository>());
    EXPECT_TRUE(app->try_state<db_utils::SettingsRepository>());
    EXPECT_TRUE(app->try_state<db_utils::SessionRepository>());
    EXPECT_TRUE(app->try_state<services::history::HistoryStateSequencer>());
    ASSERT_TRUE(app->try_state<utils::locking::FileLockManager>());
    EXPECT_EQ(app->try_state<utils::locking::FileLockManager>(), utils::statics::file_lock_manager());
}

TEST_F(CriticalPhaseTest, ASecondStartChangesNothing) {
    // The first run only builds the database; the checks concern the second run on the same file.
    ASSERT_TRUE(run_phase(new_app()));
    const auto before = schema();
    (void)platform::log::capture_drain();
    // A real second start is a new process without a static lock manager. The reset gives this
    // process the same starting point.
    utils::statics::reset_file_lock_manager_for_tests();

    auto again = run_phase(new_app());
    ASSERT_TRUE(again) << again.error().to_string();
    // The entries include the SQL text, so a changed column or index would show as well as a new
    // or missing table.
    EXPECT_EQ(schema(), before);
    EXPECT_EQ(setting("app_version"), "2.0.60");
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    EXPECT_EQ(mode_of(db_path()), 0600u);
    // Either line would mean that the existing file was taken for a fresh one.
    EXPECT_EQ(logs().find("Database file does not exist"), std::string::npos);
    EXPECT_EQ(logs().find("Applying fresh database schema"), std::string::npos);
    EXPECT_TRUE(in_order(logs(), {"App version unchanged (2.0.60). Checking unapplied migrations\n",
                                  "Critical initialization phase completed successfully\n"}));
}

TEST_F(CriticalPhaseTest, OlderInstallsHaveTheirModesRepaired) {
    ASSERT_TRUE(run_phase(new_app()));
    // Both modes let the group write and others read. The phase must narrow them to 0700 and 0600
    // on a database that already exists, not just on one it creates.
    ASSERT_EQ(::chmod(data_dir().c_str(), 0775), 0);
    ASSERT_EQ(::chmod(db_path().c_str(), 0664), 0);
    utils::statics::reset_file_lock_manager_for_tests();
    ASSERT_TRUE(run_phase(new_app()));
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    EXPECT_EQ(mode_of(db_path()), 0600u);
}

TEST_F(CriticalPhaseTest, ADatabaseWithoutAVersionIsTakenAsCurrent) {
    ASSERT_TRUE(run_phase(new_app()));
    // The tables stay and only the version row goes, so the phase sees a database of unknown
    // version and must store the current one again.
    ASSERT_TRUE(open_db()->execute("DELETE FROM app_settings WHERE key = 'app_version'"));
    utils::statics::reset_file_lock_manager_for_tests();
    ASSERT_TRUE(run_phase(new_app()));
    EXPECT_EQ(setting("app_version"), "2.0.60");
    EXPECT_NE(logs().find("No stored version found. Treating database as current version 2.0.60"), std::string::npos);
}

// The lock fails as a file system without locks does for as long as it
// lives: a second program on the folder is not kept out then.
class ScopedFolderWithoutLocks {
public:
    // The call returns the value it replaces, and the destructor puts that one back, so nested
    // uses unwind correctly.
    ScopedFolderWithoutLocks() : replaced_(database::fail_data_folder_locks_for_tests(ENOLCK)) {}
    ~ScopedFolderWithoutLocks() { (void)database::fail_data_folder_locks_for_tests(replaced_); }
    // A copy would restore the old value a second time, possibly while the original is still meant
    // to be in force.
    ScopedFolderWithoutLocks(const ScopedFolderWithoutLocks&) = delete;
    ScopedFolderWithoutLocks& operator=(const ScopedFolderWithoutLocks&) = delete;

private:
    int replaced_;
};

// The migration run's refusals stop the phase and name the database file.
// A recent guard of a live process refuses the run only where the data
// folder could not be locked: otherwise the lock already proves that no other
// run is under way.
TEST_F(CriticalPhaseTest, RefusalsOfTheMigrationRunStopThePhase) {
    // Stands before the first run, so that no start in this test ever gets the lock, and lasts
    // until the test ends.
    const ScopedFolderWithoutLocks without_locks;
    ASSERT_TRUE(run_phase(new_app()));
    // A guard with the current time counts as recent, so its age cannot be what decides the second
    // case.
    const auto now = *db_utils::migration_system::guards::current_unix_timestamp_secs();
    // version and guard are what the database holds before the start. guard_kept tells whether
    // that guard must still be there after the refusal.
    struct Case {
        std::string name;
        std::string version;
        std::optional<std::string> guard;
        std::string error;
        bool guard_kept;
    };
    // The suffix that each refusal carries, so that the user learns which file is meant.
    const std::string named = " (the database " + db_path().string() + ")";
    const Case cases[] = {
        {"newer database", "9.1.0", std::nullopt,
         "Database error: Database downgrade detected: database version 9.1.0 is newer than app version 2.0.60. "
         "Please upgrade the app or reset the database." + named,
         false},
        {"active guard", "2.0.60", db_utils::migration_system::guards::to_json_text({now, static_cast<std::uint32_t>(::getpid())}),
         "Database error: Migrations already in progress" + named, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written for each case, so the second one gets 2.0.60 back after the 9.1.0 of the first.
        put_setting("app_version", c.version);
        if (c.guard) put_setting("migrations_in_progress", *c.guard);
        utils::statics::reset_file_lock_manager_for_tests();
        auto app = new_app();
        auto refused = run_phase(app);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), c.error);
        // A refused start may neither leave a guard of its own behind nor remove the one of
        // another run.
        EXPECT_EQ(setting("migrations_in_progress"), c.guard_kept ? c.guard : std::nullopt);
        EXPECT_EQ(setting("app_version"), c.version);
        EXPECT_NE(logs().find("ERROR app::app_setup: Critical phase migration failed: " + c.error + "\n"),
                  std::string::npos);
        // The phase ended there: nothing after the migration run was registered.
        EXPECT_TRUE(app->try_state<sql::Pool>());
        // The pool is registered before the migrations and the repositories after them, so this
        // pair shows where the phase stopped.
        EXPECT_FALSE(app->try_state<db_utils::ErrorLogRepository>());
        // Clears the guard kept by the refusal, so that the cases stay independent of each other.
        ASSERT_TRUE(open_db()->execute("DELETE FROM app_settings WHERE key = 'migrations_in_progress'"));
    }
}

// A start that holds the data folder's lock takes over a recent guard that
// names a live process: a killed start not yet reaped, or a reused id (here a
// running sleep), would otherwise refuse every start until it ended.
TEST_F(CriticalPhaseTest, AStartThatHoldsTheDataFolderTakesOverAGuardOfALiveProcess) {
    ASSERT_TRUE(run_phase(new_app()));
    // The sleep outlasts the test, so its id stays live throughout, and kill_on_drop ends it when
    // sleeper goes out of scope.
    auto sleeper = platform::process::Child::spawn(platform::process::Command("sleep").arg("300").kill_on_drop(true));
    ASSERT_TRUE(sleeper) << sleeper.error().to_string();
    const auto now = *db_utils::migration_system::guards::current_unix_timestamp_secs();
    const auto guard =
        db_utils::migration_system::guards::to_json_text({now, static_cast<std::uint32_t>(sleeper->id())});
    // Confirms that the guard counts as active. Without this check the takeover could merely be
    // that of a stale guard, which has a test of its own.
    ASSERT_TRUE(db_utils::migration_system::guards::migration_guard_is_active(guard, now));
    put_setting("migrations_in_progress", guard);
    utils::statics::reset_file_lock_manager_for_tests();
    (void)platform::log::capture_drain();

    auto app = new_app();
    auto done = run_phase(app);
    ASSERT_TRUE(done) << done.error().to_string() << "\n" << logs();
    // The search stops after the quoted value, so the remainder of the line is left open.
    EXPECT_NE(logs().find("WARN app::db_utils::migration_system::runner: Taking over the migration guard with value '" +
                          guard + "'"),
              std::string::npos)
        << logs();
    // The run replaced the foreign guard with its own and cleared that at the end.
    EXPECT_EQ(setting("migrations_in_progress"), std::nullopt);
    EXPECT_TRUE(app->try_state<db_utils::ErrorLogRepository>());
}

TEST_F(CriticalPhaseTest, AStaleGuardIsReplaced) {
    ASSERT_TRUE(run_phase(new_app()));
    // Gives the id of a process that has ended: the child leaves at once through _exit, which
    // skips the exit handlers inherited from the test program, and waitpid reaps it so that not
    // even a zombie holds the id.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The time is current, so the dead process alone makes this guard stale.
    const auto now = *db_utils::migration_system::guards::current_unix_timestamp_secs();
    const auto stale = db_utils::migration_system::guards::to_json_text({now, static_cast<std::uint32_t>(child)});
    // Stored with a blank before and a newline after it. The log line expected below quotes the
    // value without them, so the guard is trimmed before it is read.
    put_setting("migrations_in_progress", " " + stale + "\n");
    utils::statics::reset_file_lock_manager_for_tests();
    auto done = run_phase(new_app());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_NE(logs().find("WARN app::db_utils::migration_system::runner: Replacing stale migration guard with value '" +
                          stale + "'\n"),
              std::string::npos)
        << logs();
    EXPECT_EQ(setting("migrations_in_progress"), std::nullopt);
}

TEST_F(CriticalPhaseTest, ASecondRunFailsAtThePoolAndKeepsTheFirst) {
    // Both runs share this app, unlike the tests of a second start, which take a new app for the
    // second run.
    auto app = new_app();
    ASSERT_TRUE(run_phase(app));
    const auto pool = app->try_state<sql::Pool>();
    const auto settings = app->try_state<db_utils::SettingsRepository>();

    // The second run finds the pool registered by the first and must fail there, before it reaches
    // the repositories.
    auto again = run_phase(app);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "INITIALIZATION_ERROR");
    EXPECT_EQ(again.error().to_string(),
              "Initialization error: SQLite pool is already registered; database initialization should run only once");
    EXPECT_NE(logs().find("ERROR app::app_setup: Database light initialization failed: " + again.error().to_string()),
              std::string::npos);
    // Pointers are compared: an equal but newly made pool or repository would not pass.
    EXPECT_EQ(app->try_state<sql::Pool>(), pool);
    EXPECT_EQ(app->try_state<db_utils::SettingsRepository>(), settings);
    // The refused run must not have closed the pool that the app goes on using.
    EXPECT_TRUE(pool->query_one("SELECT 1 AS one"));
}

TEST_F(CriticalPhaseTest, TheStepsAfterTheRepositoriesRunInOrder) {
    auto app = new_app();
    auto cleanup = std::make_shared<ScriptedStageCleanup>();
    cleanup->removed = 3;
    app->manage<agents::codex::command_output::staged::CommandOutputStageCleanup>(cleanup);
    app->manage<services::agent_tools::html_document::UnpublishedDocumentSweep>(std::make_shared<ScriptedSweep>());
    app->manage<services::mobile::MobileAvailabilityPower>(std::make_shared<services::mobile::MobileAvailabilityPower>());
    // Stored before the start, as an earlier run would have left it. That
    // run's supervisor stays off: its first pass could straddle the capture
    // below and pass for this app's.
    auto earlier = new_app();
    // With this flag set the phase takes a supervisor to be running already and starts none.
    app_setup::device_link::device_link_task_state(*earlier)->supervisor_running = true;
    ASSERT_TRUE(run_phase(earlier));
    // Needs the table that the earlier run created, so it cannot move above that run.
    put_setting("device_allow_remote_access", "true");
    utils::statics::reset_file_lock_manager_for_tests();
    (void)platform::log::capture_drain();

    ASSERT_TRUE(run_phase(app));
    const auto temp = utils::filesystem::get_app_temp_dir_blocking();
    ASSERT_TRUE(temp);
    // The clean-up must search the app's own temporary folder, which in turn must lie inside the
    // test's directory and not in the machine's real one.
    EXPECT_EQ(cleanup->seen, *temp);
    EXPECT_TRUE(temp->string().starts_with((dir_.path() / "tmp").string()));
    // The power line is given without its level and target, so only its text and its place are
    // checked.
    EXPECT_TRUE(in_order(logs(), {
        "INFO app::app_setup: Database repositories wired successfully\n",
        "INFO app::test: stage clean-up in " + temp->string() + "\n",
        "INFO app::app_setup: Removed 3 abandoned historical command output stages\n",
        "INFO app::test: document sweep started\n",
        "Mobile availability power assertion enabled\n",
        "INFO app::app_setup: HistoryStateSequencer initialized\n",
        "INFO app::app_setup: File lock manager initialized (critical phase)\n",
        "INFO app::app_setup: Critical initialization phase completed successfully\n",
    }));
    // The availability supervisor's first pass runs at once: remote access is allowed, no one is signed in.
    EXPECT_TRUE(testing::eventually([&] {
        return logs().find("No authentication token available, skipping DeviceLinkClient") != std::string::npos;
    }));
    // The attempt is announced before the missing token is noticed, so this line is already in the
    // log once the wait above has ended.
    EXPECT_NE(logs().find("Starting DeviceLinkClient connection..."), std::string::npos);
}

TEST_F(CriticalPhaseTest, OnlyTheExactTextTrueKeepsTheMachineAwake) {
    // This run creates the database, so that the loop can store a value before each start.
    auto earlier = new_app();
    app_setup::device_link::device_link_task_state(*earlier)->supervisor_running = true;
    ASSERT_TRUE(run_phase(earlier));
    // "TRUE" and "1" are common ways to say yes, yet the phase must not accept them: the
    // comparison is exact and minds the case.
    for (const char* stored : {"true", "TRUE", "1", "false", ""}) {
        SCOPED_TRACE(stored);
        put_setting("device_allow_remote_access", stored);
        utils::statics::reset_file_lock_manager_for_tests();
        auto app = new_app();
        // A new object for each value, so that the power state set by "true" in the first round
        // cannot reach the later ones.
        app->manage<services::mobile::MobileAvailabilityPower>(
            std::make_shared<services::mobile::MobileAvailabilityPower>());
        // Only the phase's own reading is checked here: a supervisor's pass (of
        // this app or the earlier one) would log into the capture.
        app_setup::device_link::device_link_task_state(*app)->supervisor_running = true;
        (void)platform::log::capture_drain();
        ASSERT_TRUE(run_phase(app));
        // Comparing stored itself with the literal would compare addresses; the string_view
        // compares the text.
        EXPECT_EQ(logs().find("Mobile availability power assertion enabled") != std::string::npos,
                  std::string_view(stored) == "true");
    }
}

TEST_F(CriticalPhaseTest, TheDocumentSweepRemovesUnpublishedFoldersInTheBackground) {
    auto app = new_app();
    // The folder gets a draft and nothing that marks it as published, which makes it one for the
    // sweep to remove.
    const auto unpublished = app->directories().local_data / "agent-documents" / "chat-1" / "doc";
    std::filesystem::create_directories(unpublished);
    std::ofstream(unpublished / "draft.html") << "<p>never finished</p>";
    auto done = run_phase(app);
    ASSERT_TRUE(done) << done.error().to_string();
    // The phase does not wait for the sweep, so the folder may still exist when it returns.
    EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(unpublished); }));
    // The count is logged after the removal, so it needs a wait of its own.
    EXPECT_TRUE(testing::eventually([&] {
        return logs().find("INFO tovalo::services::agent_tools::html_document: Removed unpublished HTML document "
                           "folders removed=1\n") != std::string::npos;
    })) << logs();
}

TEST_F(CriticalPhaseTest, TheStageOfAKilledProcessIsRemovedAndCountedWhileALivingOnesStays) {
    const auto temp = utils::filesystem::get_app_temp_dir_blocking();
    ASSERT_TRUE(temp);
    // Builds a stage path whose last 32 characters repeat one letter, so 'a' and 'b' give two
    // distinct names of the same form.
    const auto stage = [&](char fill) {
        return (*temp / ("tovalo-command-output-stage-1-" + std::string(32, fill))).string();
    };
    // Each child locks its stage and reports; the first is killed before the phase.
    std::vector<pid_t> children;
    for (const auto& name : {stage('a'), stage('b')}) {
        // The pipe makes the test wait until the child has tried for its lock. Without it the
        // phase could start first and find a stage that no one holds yet.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Never outlives the test process, whatever happens to it.
            (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Opened in the child on purpose: a flock lasts as long as any descriptor of the same
            // open file, so one inherited from the test would keep the lock after the child was
            // killed.
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0600);
            const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
            (void)::write(ready[1], &ok, 1);
            // The child keeps its lock simply by staying alive, and never returns into the test's
            // code.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = '0';
        // The test has closed its own writing end, so if the child dies early the read returns 0
        // and fails the check instead of blocking for ever.
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(ok, '1');
        children.push_back(child);
    }
    ::kill(children[0], SIGKILL);
    ::waitpid(children[0], nullptr, 0);

    // The first child has been killed and reaped, so the kernel has dropped its lock before the
    // phase looks. The second is ended right after the phase and before any assertion, so a
    // failure cannot leave it running.
    auto done = run_phase(new_app());
    ::kill(children[1], SIGKILL);
    ::waitpid(children[1], nullptr, 0);
    ASSERT_TRUE(done) << done.error().to_string();
    // The lock decides, not the file's existence: the free stage goes, the held one stays, and the
    // count is 1 and not 2.
    EXPECT_FALSE(std::filesystem::exists(stage('a')));
    EXPECT_TRUE(std::filesystem::exists(stage('b')));
    EXPECT_NE(logs().find("INFO app::app_setup: Removed 1 abandoned historical command output stages\n"),
              std::string::npos)
        << logs();
}

TEST_F(CriticalPhaseTest, AnExistingLockManagerIsKept) {
    auto app = new_app();
    // Made by the test and not through the static, so the two can be told apart afterwards.
    auto mine = utils::locking::FileLockManager::create();
    app->manage<utils::locking::FileLockManager>(mine);
    ASSERT_TRUE(run_phase(app));
    EXPECT_EQ(app->try_state<utils::locking::FileLockManager>(), mine);
    // The phase skipped the whole step: it neither replaced the app's manager nor published one
    // through the static.
    EXPECT_EQ(utils::statics::file_lock_manager(), nullptr);
    EXPECT_TRUE(in_order(logs(), {"INFO app::app_setup: File lock manager skipped (already initialized)\n",
                                  "INFO app::app_setup: Critical initialization phase completed successfully\n"}));
}

} // namespace
} // namespace tovalo::app_setup
