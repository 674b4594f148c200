/*
 * Runs the start-up sequence through setup_app_with and checks its order, its time limits and how
 * it ends on failure. Scripted steps write to one list and the fatal callback to another, so a
 * test can tell how far start-up came: the critical phase, the read of the language preference,
 * then the outbox sweep and the steps behind it. The derived fixture puts links and entries of
 * other users where the database belongs and lets the program's own critical phase meet them.
 * Preferences and the app handle are process-wide and are reset around each test.
 */
#include "setup_handlers/setup_app.hpp"

#include "agents/codex/auth/owned_runtime.hpp"
#include "app_setup/database/bootstrap.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"
#include "platform/sql/sql.hpp"
#include "tray/tray_controller.hpp"
#include "utils/seams/step_hook.hpp"
#include "utils/statics/process_statics.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace tovalo::setup_handlers {
namespace {

using namespace std::chrono_literals;

class SetupAppTest : public testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        platform::log::capture_start();
        utils::statics::reset_bg_prefs_for_tests();
        // Start-up publishes the shell as the process-wide handle, so one left by an earlier test
        // has to be cleared first.
        platform::shell::reset_global_app_handle_for_tests();
        shell_ = std::make_shared<testing::FakeShell>(dir_.path());
        shell_->add_window("main");
        rt_ = testing::make_runtime();
        // Built here but not yet managed by the shell: the scripted critical phase registers it,
        // as later steps expect.
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
    }
    void TearDown() override {
        // The runtime ends before the process-wide state is reset, so no task still running can
        // read or set that state afterwards.
        rt_.reset();
        utils::statics::reset_bg_prefs_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
        (void)platform::log::capture_take();
    }

    // Every step recorded in order; the critical phase registers the settings.
    SetupSteps scripted() {
        SetupSteps s;
        s.runtime = rt_.get();
        // The string_view is copied into a string, because it need not stay valid after the call.
        s.fatal = [this](std::string_view message) { fatal_.emplace_back(message); };
        s.critical_phase = [this](AppPtr app) -> platform::async::Task<Result<void>> {
            steps_.push_back("critical");
            // The language and the background preferences are read from this repository right
            // after the phase, so leaving it out makes start-up fail, as
            // ALanguageFailureEndsStartUpBeforeTheDeferredPhase shows.
            app->manage(settings_);
            co_return Result<void>{};
        };
        s.outbox_startup_sweep = [this](AppPtr) { steps_.push_back("outbox"); };
        s.deferred_phase = [this](AppPtr) { steps_.push_back("deferred"); };
        s.start_listeners = [this](AppPtr) { steps_.push_back("listeners"); };
        s.start_attempt_cleanup = [this](AppPtr) { steps_.push_back("cleanup"); };
        return s;
    }

    std::string logs() { return platform::log::capture_peek(); }

    std::shared_ptr<testing::FakeShell> shell_;
    std::unique_ptr<platform::async::Runtime> rt_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::vector<std::string> steps_;
    std::vector<std::string> fatal_;
};

TEST_F(SetupAppTest, RunsTheStepsInOrderAndLoadsExactlyTruePreferences) {
    // Only the exact text "true" counts as set. "TRUE" and "1" below are stored as well and must
    // both read as false.
    ASSERT_TRUE(settings_->set_setting("minimize_to_tray_on_close", "true"));
    ASSERT_TRUE(settings_->set_setting("background_run_enabled", "TRUE"));
    ASSERT_TRUE(settings_->set_setting("show_notifications", "1"));
    ASSERT_TRUE(setup_app_with(shell_, scripted()));
    EXPECT_EQ(steps_, (std::vector<std::string>{"critical", "outbox", "deferred", "listeners", "cleanup"}));
    EXPECT_TRUE(fatal_.empty());
    EXPECT_EQ(platform::shell::global_app_handle(), shell_);
    // Fields not named in the initializer are false, so this also checks that the other stored
    // values were not taken for true.
    EXPECT_EQ(utils::statics::bg_prefs_get(), (utils::statics::BgPrefs{.minimize_to_tray_on_close = true}));
    // No tray on this desktop: start-up goes on without one.
    EXPECT_NE(logs().find("The system tray is not available: "), std::string::npos);
    EXPECT_FALSE(shell_->try_state<tray::TrayController>());
    const auto log = logs();
    EXPECT_LT(log.find("Starting Tovalo Desktop application"), log.find("App identifier: app.tovalo.preview"));
}

TEST_F(SetupAppTest, AnEarlierPreferenceValueStays) {
    // The first value set for the process stays. The stored "true" below is neither put in its
    // place nor merged into it, so minimize_to_tray_on_close remains false.
    utils::statics::bg_prefs_init(utils::statics::BgPrefs{.launch_minimized = true});
    ASSERT_TRUE(settings_->set_setting("minimize_to_tray_on_close", "true"));
    ASSERT_TRUE(setup_app_with(shell_, scripted()));
    EXPECT_EQ(utils::statics::bg_prefs_get(), (utils::statics::BgPrefs{.launch_minimized = true}));
}

TEST_F(SetupAppTest, SlowPreferencesGiveAllFalseAndAWarning) {
    ASSERT_TRUE(settings_->set_setting("minimize_to_tray_on_close", "true"));
    auto steps = scripted();
    // The fixture's runtime has no manual clock, so these are real times: the 10s read is given up
    // after 50ms.
    steps.preferences_limit = 50ms;
    steps.load_preferences = [](std::shared_ptr<db_utils::SettingsRepository>) -> platform::async::Task<utils::statics::BgPrefs> {
        co_await platform::async::sleep(10s);
        co_return utils::statics::BgPrefs{.minimize_to_tray_on_close = true};
    };
    ASSERT_TRUE(setup_app_with(shell_, std::move(steps)));
    // The defaults are really stored: the comparison is with a value whose fields are all false,
    // not with an unset one.
    EXPECT_EQ(utils::statics::bg_prefs_get(), utils::statics::BgPrefs{});
    EXPECT_NE(logs().find("Timed out loading background preferences; using defaults"), std::string::npos);
}

// A step that does not stop when cancelled (stuck in a call that does not
// return) does not hold start-up past its limit: the defaults are used, and
// the step ends later on its own.
TEST_F(SetupAppTest, APreferencesReadThatDoesNotStopDoesNotHoldStartUp) {
    auto steps = scripted();
    steps.preferences_limit = 50ms;
    // The gate and the flag are shared because the step outlives setup_app_with, and the lambda
    // needs its own hold on both. share() gives a future that can be copied along with the lambda,
    // which a plain std::future cannot.
    auto gate = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    steps.load_preferences = [open = gate->get_future().share(), ended](
                                 std::shared_ptr<db_utils::SettingsRepository>) -> platform::async::Task<utils::statics::BgPrefs> {
        // This blocks the thread itself. Unlike the co_await of a sleep in the test above, it has
        // no point at which a cancellation could take effect.
        open.wait();
        *ended = true;
        co_return utils::statics::BgPrefs{.minimize_to_tray_on_close = true};
    };
    ASSERT_TRUE(setup_app_with(shell_, std::move(steps)));
    EXPECT_EQ(utils::statics::bg_prefs_get(), utils::statics::BgPrefs{});
    EXPECT_NE(logs().find("Timed out loading background preferences; using defaults"), std::string::npos);
    // The step's captures live in the task's own copy, not in the steps that
    // start-up has dropped by now.
    gate->set_value();
    // Also keeps TearDown from ending the runtime while the step is still stuck at its gate.
    EXPECT_TRUE(tovalo::testing::eventually([&] { return ended->load(); }));
}

TEST_F(SetupAppTest, CriticalFailuresAreFatalAndStopEverythingAfter) {
    // One case returns an error and the other never finishes in time. Both must give one fatal
    // message and a failed result, but with different texts.
    struct Case {
        bool hang;
        std::string message;
    };
    for (const auto& c : {Case{false, "CRITICAL: Critical initialization failed: " +
                                                  AppError::database_error("Failed to connect to database: gone").to_string()},
                          Case{true, "CRITICAL: Critical initialization timed out after 60 seconds"}}) {
        SCOPED_TRACE(c.message);
        steps_.clear();
        fatal_.clear();
        auto steps = scripted();
        // The expected text says 60 seconds although the limit is 50ms here, so the wording does
        // not follow this value.
        steps.critical_limit = 50ms;
        // Copied into a plain bool so that the lambda keeps no reference to the loop's case.
        const bool hang = c.hang;
        steps.critical_phase = [hang](AppPtr) -> platform::async::Task<Result<void>> {
            if (hang) co_await platform::async::sleep(10s);
            co_return std::unexpected(AppError::database_error("Failed to connect to database: gone"));
        };
        auto result = setup_app_with(shell_, std::move(steps));
        ASSERT_FALSE(result);
        EXPECT_EQ(fatal_, std::vector<std::string>{c.message});
        // The replaced critical phase records nothing itself, so an empty list means that no later
        // step ran.
        EXPECT_TRUE(steps_.empty());
        // Unset, not all false as after a preferences timeout: start-up ended before it came to
        // the preferences.
        EXPECT_FALSE(utils::statics::bg_prefs_get());
    }
}

TEST_F(SetupAppTest, ALanguageFailureEndsStartUpBeforeTheDeferredPhase) {
    auto steps = scripted();
    // Nothing registered: the language cannot read its preference.
    steps.critical_phase = [](AppPtr) -> platform::async::Task<Result<void>> { co_return Result<void>{}; };
    auto result = setup_app_with(shell_, std::move(steps));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find("The desktop database is not ready."), std::string::npos);
    EXPECT_TRUE(steps_.empty());
    // This failure goes back to the caller as the result; the fatal callback is kept for the
    // critical phase.
    EXPECT_TRUE(fatal_.empty());
}

// A program in rollback mode (a `sqlite3` session) that takes its lock once
// the critical phase is done: the settings read that follows ends the start as
// the database start's own steps do, with the file named as in use and the
// step, not with the settings' own "Failed to fetch app setting".
TEST_F(SetupAppTest, AFileHeldWhenTheSettingsAreReadIsRefusedAsInUse) {
    const auto db = dir_.path() / "data" / "appdata.db";
    // A complete start comes first, so that the file and its app_settings table exist when the
    // holder opens it.
    ASSERT_TRUE(app_setup::database::initialize_database_light_blocking(*shell_, "2.0.60"));
    platform::shell::reset_global_app_handle_for_tests();
    // The start under test gets a fresh shell, with nothing in it that the first start registered.
    shell_ = std::make_shared<testing::FakeShell>(dir_.path());
    shell_->add_window("main");
    auto holder = platform::sql::Connection::open(db, false);
    ASSERT_TRUE(holder);
    // SQLite leaves WAL mode only when no other connection has the file open, so this has to
    // follow the replacement of the first shell.
    ASSERT_TRUE((*holder)->execute_batch("PRAGMA journal_mode = DELETE"));
    // The holder's read keeps the file in rollback mode while the start opens
    // it, and ends once the database start is up.
    std::vector<std::string> failures;
    // The start calls the hook with the name of each step it reaches. Two names trigger a
    // statement on the holder's connection and the others pass without effect.
    utils::seams::ScopedStepHookForTests hook([&](std::string_view step) {
        // BEGIN alone takes no lock in SQLite; the SELECT takes the shared one, which is then held
        // until the COMMIT at "database start: up".
        const char* statement = step == "database start: connecting the pool" ? "BEGIN; SELECT COUNT(*) FROM app_settings;"
                                : step == "database start: up"                 ? "COMMIT"
                                                                               : nullptr;
        if (statement == nullptr) return;
        if (auto done = (*holder)->execute_batch(statement); !done) failures.push_back(done.error().to_string());
    });
    auto steps = scripted();
    // Does what the program's phase does as far as this test needs it: it opens the database and
    // registers settings on the new pool. Only then does the holder take its lock, so the next
    // read of the settings is the first to meet it.
    steps.critical_phase = [&](AppPtr app) -> platform::async::Task<Result<void>> {
        auto started = app_setup::database::initialize_database_light_blocking(*app, "2.0.60");
        if (!started) co_return started;
        app->manage(std::make_shared<db_utils::SettingsRepository>(app->try_state<platform::sql::Pool>()));
        // An exclusive transaction shuts out readers only in rollback mode. In WAL mode they would
        // read on and the start would succeed. Failures are collected because an ASSERT returns
        // with a plain return, which a coroutine does not allow.
        if (auto held = (*holder)->execute_batch("BEGIN EXCLUSIVE"); !held) failures.push_back(held.error().to_string());
        co_return Result<void>{};
    };
    auto result = setup_app_with(shell_, std::move(steps));
    // front() is evaluated only when the expectation fails, and then the list has an entry.
    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_FALSE(result);
    // The whole text is compared, so wording, path and the named step are all fixed by this test.
    EXPECT_EQ(result.error().to_string(),
              AppError::initialization_error(
                  "Refusing to open the database: " + db.string() +
                  " is in use by another program (database is locked) when Tovalo read its settings. This clears when "
                  "the other program that has the file open ends: quit it and start Tovalo again.")
                  .to_string());
    EXPECT_TRUE(steps_.empty());
    // Releases the file. COMMIT fails without an open transaction, so its success also shows that
    // the lock was held until now.
    ASSERT_TRUE((*holder)->execute_batch("COMMIT"));
}

// What stands at the data folder and the database file is judged before
// anything opens it: the start ends with the path and what is wrong, and the
// entry (and whatever a link points to) is left as it was.
class UnsafeDatabaseStartTest : public SetupAppTest {
protected:
    // One planted entry and the refusal it must cause. path and wrong are computed when the table
    // is built, before plant has run, so they can rest on names only and not on what plant
    // creates.
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::filesystem::path path; // named by the refusal
        std::string wrong;
        std::function<void()> untouched;
    };

    // Plants one case in clean folders, starts with the real critical phase, and expects one fatal
    // message made of the case's path and wording, no later step, no pool and an untouched entry.
    void start_and_expect_refusal(const Case& c) {
        SCOPED_TRACE(c.name);
        // data() may be a link left by the case before. remove_all then removes the link itself
        // and not the folder or file it leads to.
        std::filesystem::remove_all(data());
        std::filesystem::remove_all(elsewhere());
        std::filesystem::create_directories(elsewhere());
        c.plant();
        fatal_.clear();
        platform::shell::reset_global_app_handle_for_tests();
        auto steps = scripted();
        steps.critical_phase = nullptr; // the program's own: the database is opened for real
        auto result = setup_app_with(shell_, std::move(steps));
        ASSERT_FALSE(result);
        EXPECT_EQ(fatal_, std::vector<std::string>{"CRITICAL: Critical initialization failed: " +
                                                   AppError::initialization_error("Refusing to open the database: " +
                                                                                  c.path.string() + " " + c.wrong)
                                                       .to_string()});
        EXPECT_EQ(steps_, std::vector<std::string>{});
        // No pool and no "-wal" or "-shm" file: the refusal came before SQLite opened anything for
        // the program.
        EXPECT_FALSE(shell_->try_state<platform::sql::Pool>());
        for (const char* suffix : {"-wal", "-shm"})
            EXPECT_FALSE(std::filesystem::exists(data() / (std::string("appdata.db") + suffix))) << suffix;
        // Runs last, after the start has had its chance to change the entry.
        c.untouched();
    }

    std::filesystem::path data() const { return dir_.path() / "data"; }
    std::filesystem::path elsewhere() const { return dir_.path() / "elsewhere"; }
    // What each refusal tells the user to do.
    std::string move_folder() const {
        // Begins with a full stop because it is appended to the reason, as in "is not a directory"
        // followed by ". Move ...".
        return ". Move " + data().string() + " away and start Tovalo again, which makes a new data folder.";
    }
    // Another user's entry is given back, which keeps the data in it.
    static std::string give_back_file(const std::filesystem::path& p) {
        // The command names root because the tests that use this text run only as root, so the
        // user to give the file back to is root.
        return ". Give it back to your user, which keeps its data (chown root " + p.string() +
               "), and start Tovalo again.";
    }
    // The two paths can differ: for a link, chown names the folder it leads to, while the move
    // names the data folder's own place, so only the link is moved away.
    std::string give_back_folder(const std::filesystem::path& folder) const {
        return ". Give the folder back to your user, which keeps its data (chown -R root " + folder.string() +
               "), and start Tovalo again; or move " + data().string() +
               " away and start Tovalo again, which makes a new data folder.";
    }
    static std::string read(const std::filesystem::path& p) {
        // Read in binary, so that comparisons are byte for byte. A file that cannot be opened
        // reads as an empty string.
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        // stat follows links, so this gives the mode of the target. The mask keeps the permission,
        // set-id and sticky bits and drops the file type.
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
};

// A data folder that is a link to a folder of the user's elsewhere (the
// usual way to move a program's data to another disk) starts, the database in
// the folder it leads to, which gets the data folder's mode.
TEST_F(UnsafeDatabaseStartTest, ADataFolderThatIsALinkToAFolderOfTheUsersStarts) {
    std::filesystem::remove_all(data());
    std::filesystem::remove_all(elsewhere());
    std::filesystem::create_directories(elsewhere());
    // Set explicitly so that the later 0700 is a change made by the start and not a result of the
    // umask.
    std::filesystem::permissions(elsewhere(), std::filesystem::perms(0755));
    std::filesystem::create_directory_symlink(elsewhere(), data());
    // The migration run reads its rules from the resources.
    std::filesystem::create_directories(dir_.path() / "resources/migrations");
    std::ofstream(dir_.path() / "resources/migrations/migration_rules.json") << R"({"migrations": []})";
    platform::shell::reset_global_app_handle_for_tests();
    auto steps = scripted();
    steps.critical_phase = nullptr; // the program's own: the database is opened for real
    auto result = setup_app_with(shell_, std::move(steps));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(fatal_, std::vector<std::string>{});
    EXPECT_TRUE(shell_->try_state<platform::sql::Pool>());
    // The link must survive: the start works through it and does not put a real folder in its
    // place.
    EXPECT_TRUE(std::filesystem::is_symlink(data()));
    // symlink_status does not follow links, so the database itself has to be a regular file here.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(elsewhere() / "appdata.db")));
    EXPECT_EQ(mode_of(elsewhere()), 0700u);
    EXPECT_EQ(mode_of(elsewhere() / "appdata.db"), 0600u);
    // The program goes on in the folder the link leads to, by a path without
    // links: the Codex homes, which refuse any link on their way, are made there.
    const auto target = std::filesystem::canonical(elsewhere());
    EXPECT_EQ(shell_->directories().local_data, target);
    EXPECT_EQ(shell_->directories().log, target / "logs");
    using agents::codex::auth::owned_runtime::AppOwnedCodexRuntime;
    // The profile's paths are built from the shell's directories, so this works only because
    // local_data was switched to the resolved folder.
    const auto runtime = AppOwnedCodexRuntime::for_profile(*shell_, "work");
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    EXPECT_EQ(runtime->storage_home, target / "codex/profiles/work/home");
    EXPECT_EQ(runtime->execution_home, target / "codex/profiles/work/home");
    EXPECT_EQ(runtime->sidecar_cwd, target / "codex/sidecar-cwd");
    // A link inside the data folder is still refused.
    std::filesystem::remove_all(elsewhere() / "codex");
    std::filesystem::create_directories(dir_.path() / "other-codex");
    std::filesystem::create_directory_symlink(dir_.path() / "other-codex", elsewhere() / "codex");
    const auto through_link = AppOwnedCodexRuntime::for_profile(*shell_, "work");
    ASSERT_FALSE(through_link);
    EXPECT_NE(through_link.error().to_string().find("Owned Codex runtime contains a symlink or reparse-point: " +
                                                    (target / "codex").string() + " is a symbolic link."),
              std::string::npos)
        << through_link.error().to_string();
    // The refusal comes before anything is created, otherwise folders would have appeared behind
    // the link.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "other-codex"));
}

TEST_F(UnsafeDatabaseStartTest, ALinkAtTheFileOrAFolderLinkThatLeadsToNoFolderEndsTheStart) {
    // The database the link at the file leads to, as it was made.
    std::string victim_database;
    const Case cases[] = {
        {"a data folder link that leads to a file",
         [&] {
             std::ofstream(elsewhere() / "notes.txt") << "notes";
             std::filesystem::create_symlink(elsewhere() / "notes.txt", data());
         },
         data(), "is not a directory" + move_folder(),
         [&] { EXPECT_EQ(read(elsewhere() / "notes.txt"), "notes"); }},
        // What the link leads to may be the user's database: it stays, and a
        // copy of it is to take the link's place.
        {"a link at the database file",
         [&] {
             std::filesystem::create_directories(data());
             std::ofstream(elsewhere() / "victim.db").close();
             {
                 // The inner scope closes the connection before the file is read below, so the
                 // saved bytes are those of a database that is no longer in use.
                 auto victim = platform::sql::Connection::open(elsewhere() / "victim.db", false);
                 ASSERT_TRUE(victim);
                 ASSERT_TRUE((*victim)->execute_batch("CREATE TABLE notes(t); INSERT INTO notes VALUES ('precious')"));
             }
             victim_database = read(elsewhere() / "victim.db");
             // Differs from the 0600 that a successful start gives its database, so a mode change
             // made through the link would be noticed.
             std::filesystem::permissions(elsewhere() / "victim.db", std::filesystem::perms(0644));
             std::filesystem::create_symlink(elsewhere() / "victim.db", data() / "appdata.db");
         },
         data() / "appdata.db",
         "is a symbolic link to " + std::filesystem::weakly_canonical(elsewhere() / "victim.db").string() +
             ". It holds the database's conversations and settings, with the log and the journal SQLite keeps beside "
             "it: do not move or delete them. Replace the link by a copy that SQLite makes of the database with what "
             "they hold (sqlite3 " + (data() / "appdata.db").string() + " 'VACUUM INTO '\\''" +
             (data() / "appdata.db.copy").string() + "'\\''' && mv -T -- " + (data() / "appdata.db.copy").string() +
             " " + (data() / "appdata.db").string() + ") and start Tovalo again, which opens the copy.",
         [&] {
             // Same bytes and same mode: the start neither wrote to the user's database nor
             // tightened its permissions.
             EXPECT_EQ(read(elsewhere() / "victim.db"), victim_database);
             EXPECT_EQ(mode_of(elsewhere() / "victim.db"), 0644u);
         }},
        // SQLite writes its rollback journal through whatever stands there.
        {"a link at the rollback journal",
         [&] {
             std::filesystem::create_directories(data());
             // Plain text is enough, since the link is judged by what it is and its target is
             // never read as a journal.
             std::ofstream(elsewhere() / "victim") << "precious";
             std::filesystem::create_symlink(elsewhere() / "victim", data() / "appdata.db-journal");
         },
         data() / "appdata.db-journal",
         "is a symbolic link to " + std::filesystem::weakly_canonical(elsewhere() / "victim").string() +
             ". It holds what undoes a write that was cut, and the database is damaged without it: do not move or "
             "delete it. Replace the link by a copy of the file it points to (cp -- " +
             std::filesystem::weakly_canonical(elsewhere() / "victim").string() + " " +
             (data() / "appdata.db-journal.copy").string() + " && mv -T -- " +
             (data() / "appdata.db-journal.copy").string() + " " + (data() / "appdata.db-journal").string() +
             ") and start Tovalo again, which rolls the cut write back.",
         [&] {
             EXPECT_EQ(read(elsewhere() / "victim"), "precious");
             // The journal is judged even though no database stands beside it, and the refusal
             // comes before an empty one is made.
             EXPECT_FALSE(std::filesystem::exists(data() / "appdata.db"));
         }},
    };
    for (const auto& c : cases) start_and_expect_refusal(c);
}

TEST_F(UnsafeDatabaseStartTest, AnotherUsersFolderOrFileEndsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder or a file to another user needs root";
    // The test runs as user 0 at this point, so any other id makes the entry another user's.
    // Inside the lambda a failed ASSERT leaves only the lambda, not the test.
    const auto give_away = [](const std::filesystem::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p; };
    const Case cases[] = {
        {"another user's data folder",
         [&] {
             std::filesystem::create_directories(data());
             give_away(data());
         },
         data(), "is owned by another user" + give_back_folder(data()),
         [&] { EXPECT_TRUE(std::filesystem::is_empty(data())); }},
        {"a data folder link that leads to another user's folder",
         [&] {
             // Changes the folder behind the link, not the link. The folder is removed and made
             // anew for each case, so the foreign owner does not reach the next one.
             give_away(elsewhere());
             std::filesystem::create_directory_symlink(elsewhere(), data());
         },
         data(), "leads to a folder owned by another user" + give_back_folder(std::filesystem::weakly_canonical(elsewhere())),
         [&] { EXPECT_TRUE(std::filesystem::is_empty(elsewhere())); }},
        {"another user's database file",
         [&] {
             std::filesystem::create_directories(data());
             // SQLite takes an empty file for a new database and would fill it on first use, so
             // the size of 0 checked afterwards shows that it was never written.
             std::ofstream(data() / "appdata.db") << "";
             std::filesystem::permissions(data() / "appdata.db", std::filesystem::perms(0644));
             give_away(data() / "appdata.db");
         },
         data() / "appdata.db", "is owned by another user" + give_back_file(data() / "appdata.db"),
         [&] {
             EXPECT_EQ(std::filesystem::file_size(data() / "appdata.db"), 0u);
             // Still 0644 and not the 0600 of a started database: the ownership is judged before
             // the mode is touched.
             EXPECT_EQ(mode_of(data() / "appdata.db"), 0644u);
         }},
        // A journal left over is played back into the database when it opens.
        {"another user's rollback journal",
         [&] {
             std::filesystem::create_directories(data());
             std::ofstream(data() / "appdata.db-journal") << "journal";
             give_away(data() / "appdata.db-journal");
         },
         data() / "appdata.db-journal", "is owned by another user" + give_back_file(data() / "appdata.db-journal"),
         [&] {
             // SQLite removes a journal once it has dealt with it, so the unchanged content shows
             // that the database was never opened beside it.
             EXPECT_EQ(read(data() / "appdata.db-journal"), "journal");
             EXPECT_FALSE(std::filesystem::exists(data() / "appdata.db"));
         }},
    };
    for (const auto& c : cases) start_and_expect_refusal(c);
}

} // namespace
} // namespace tovalo::setup_handlers
