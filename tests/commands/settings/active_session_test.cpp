// Setting a project's active session: through the program's dispatcher on a
// real database with real sessions, and the ordering and time limit of the
// write on a runtime whose clock the test moves.
#include "commands/settings/active_session.hpp"

#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository/active_session_write_order.hpp"
#include "platform/async/sync.hpp"
#include "settings_fixture.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/content/hashing.hpp"

namespace tovalo::commands::settings {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One row of project_workspace_state as the assertions need it. A null active_session_id means
// that the row exists without a session; a row that is not there at all is the outer nullopt of
// row_of, so the two cases stay apart.
struct WorkspaceRow {
    std::string project_directory;
    std::optional<std::string> active_session_id;
    std::string external_folders_json;
};

class ActiveSessionCommandTest : public tovalo::testing::SettingsCommandsTest {
protected:
    void SetUp() override {
        SettingsCommandsTest::SetUp();
        shell->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
    }

    // The directory fills both directory columns through $2, while the hash is a separate
    // argument, so a test can store a session whose hash does not belong to its directory text.
    void add_session(std::string_view id, std::string_view project_directory, std::string_view project_hash) {
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at) VALUES ($1, 'n', $2, $2, $3, 500, 1000)",
             {id, project_directory, project_hash});
    }

    // Finds the row by hashing the identity with the same hash_string that the sessions are seeded
    // with. Callers pass the directory as the command is expected to key it, without blanks around
    // it, or they get nullopt.
    std::optional<WorkspaceRow> row_of(std::string_view identity) {
        auto row = MUST(pool_->query_optional("SELECT project_directory, active_session_id, external_folders_json "
                                              "FROM project_workspace_state WHERE project_hash = $1",
                                              {utils::content::hash_string(identity)}));
        if (!row) return std::nullopt;
        return WorkspaceRow{MUST(row->text("project_directory")), MUST(row->optional_text("active_session_id")),
                            MUST(row->text("external_folders_json"))};
    }

    // The arguments go through as given, so a test can leave out a key, send it as null or send it
    // blank, three forms the command has to tell apart or treat alike.
    platform::shell::IpcAnswer set(const json& args) { return call("set_active_session_id_command", args.dump()); }

    // Uses EXPECT and not ASSERT because googletest's ASSERT macros return without a value and so
    // do not compile in a function that returns a string.
    std::string error_message(const platform::shell::IpcAnswer& answer, std::string_view code) {
        EXPECT_FALSE(answer.ok) << answer.json;
        auto error = json::parse(answer.json);
        EXPECT_EQ(error["code"], code) << answer.json;
        return error["message"].get<std::string>();
    }
};

TEST_F(ActiveSessionCommandTest, NoSessionCreatesTheRowWithoutOne) {
    // The second pass finds the row made by the first, so the blank id is also checked as an
    // update of an existing row, not only as an insert.
    for (const json& none : {json(nullptr), json("   ")}) {
        // The blanks around the directory must be gone before hashing and storing: row_of looks
        // under the hash of the bare path, and the stored directory is compared with it as well.
        EXPECT_EQ(set({{"projectDirectory", " /home/u/proj "}, {"sessionId", none}}).json, "null") << none;
        auto row = row_of("/home/u/proj");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->project_directory, "/home/u/proj");
        EXPECT_EQ(row->active_session_id, std::nullopt);
        EXPECT_EQ(row->external_folders_json, "[]");
    }
    // An absent id means none too.
    EXPECT_EQ(set({{"projectDirectory", "/home/u/other"}}).json, "null");
    ASSERT_TRUE(row_of("/home/u/other"));
}

TEST_F(ActiveSessionCommandTest, ASessionOfTheProjectIsStoredTrimmedAndClearedAgain) {
    add_session("s1", "/home/u/proj", utils::content::hash_string("/home/u/proj"));
    // The row exists beforehand with a folder list and a created_at of 7, so the later checks can
    // tell an update of the one column from a replacement of the whole row.
    exec("INSERT INTO project_workspace_state (project_hash, project_directory, external_folders_json, created_at, "
         "updated_at) VALUES ($1, '/home/u/proj', '[\"/x\"]', 7, 7)",
         {utils::content::hash_string("/home/u/proj")});

    EXPECT_EQ(set({{"projectDirectory", "/home/u/proj"}, {"sessionId", "  s1 "}}).json, "null");
    auto row = row_of("/home/u/proj");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->active_session_id, "s1");
    EXPECT_EQ(row->external_folders_json, R"(["/x"])");
    // The helper returns the integer that the query yields, here a column value and not a number
    // of rows. A row written anew would no longer show 7.
    EXPECT_EQ(count("SELECT created_at FROM project_workspace_state"), 7);
    EXPECT_EQ(call("get_active_session_id_command", R"({"projectDirectory":"/home/u/proj"})").json, R"("s1")");

    // Clearing keeps the row and empties only the session column; the folder list must survive
    // this write too.
    EXPECT_EQ(set({{"projectDirectory", "/home/u/proj"}, {"sessionId", nullptr}}).json, "null");
    EXPECT_EQ(row_of("/home/u/proj")->active_session_id, std::nullopt);
    EXPECT_EQ(row_of("/home/u/proj")->external_folders_json, R"(["/x"])");
}

TEST_F(ActiveSessionCommandTest, RefusedWritesLeaveTheRowAsItWas) {
    add_session("theirs", "/home/u/other", utils::content::hash_string("/home/u/other"));
    add_session("mine", "/home/u/proj", utils::content::hash_string("/home/u/proj"));
    // A valid session is active first, so that each refusal below has a value it could wrongly
    // overwrite or clear.
    ASSERT_EQ(set({{"projectDirectory", "/home/u/proj"}, {"sessionId", "mine"}}).json, "null");

    // A blank directory gives the same error with and without a session id. The id ' theirs ' is
    // quoted in its error without the blanks, so trimming comes before the ownership check.
    struct Case {
        json args;
        const char* code;
        const char* message;
    } cases[] = {
        {{{"projectDirectory", "   "}, {"sessionId", nullptr}}, "VALIDATION_ERROR",
         "Validation error: projectDirectory is required when setting an active session"},
        {{{"projectDirectory", "   "}, {"sessionId", "mine"}}, "VALIDATION_ERROR",
         "Validation error: projectDirectory is required when setting an active session"},
        {{{"projectDirectory", "/home/u/proj"}, {"sessionId", " theirs "}}, "VALIDATION_ERROR",
         "Validation error: Session 'theirs' belongs to project '/home/u/other' and cannot be activated for "
         "'/home/u/proj'"},
        {{{"projectDirectory", "/home/u/proj"}, {"sessionId", "gone"}}, "NOT_FOUND_ERROR",
         "Not found: Session not found: gone"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message(set(c.args), c.code), c.message) << c.args;
        EXPECT_EQ(row_of("/home/u/proj")->active_session_id, "mine") << c.args;
    }
    // One row means that the refused calls did not add one either, neither for the blank directory
    // nor for the project that owns the other session.
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_workspace_state"), 1);
    EXPECT_FALSE(set({{"sessionId", "mine"}}).ok);
}

TEST_F(ActiveSessionCommandTest, ASessionOfTheSameDirectoryWrittenOtherwiseIsAccepted) {
    // Stored under another hash, in a form that names the same Windows directory.
    add_session("s1", "c:/Work/App/", "a-hash-of-another-form");
    // The seeded hash cannot match, so acceptance has to come from comparing the directories:
    // c:/Work/App/ and C:\Work\App differ in the case of the drive letter, the slashes and the
    // trailing slash.
    EXPECT_EQ(set({{"projectDirectory", R"(C:\Work\App)"}, {"sessionId", "s1"}}).json, "null");
    EXPECT_EQ(row_of(R"(C:\Work\App)")->active_session_id, "s1");
}

TEST_F(ActiveSessionCommandTest, ADeletedSessionIsNoLongerActive) {
    add_session("s1", "/home/u/proj", utils::content::hash_string("/home/u/proj"));
    ASSERT_EQ(set({{"projectDirectory", "/home/u/proj"}, {"sessionId", "s1"}}).json, "null");
    // Deleted directly in the table, not through a command, so the null answer below does not
    // depend on a command that tidies up after itself.
    exec("DELETE FROM sessions WHERE id = 's1'");
    EXPECT_EQ(call("get_active_session_id_command", R"({"projectDirectory":"/home/u/proj"})").json, "null");
}

// The write as a task on a runtime of the test's own.
class ActiveSessionWriteOrderTest : public tovalo::testing::DbTest {
protected:
    // Only the session repository is registered here. Each test adds the settings repository
    // itself, because one needs the shared pool_ and the other a pool with a single connection.
    void SetUp() override {
        DbTest::SetUp();
        app = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
    }
    // googletest calls this before the fixture's members are destroyed, so the runtime stops while
    // the clock and the app handle still exist.
    void TearDown() override { rt->shutdown(); }

    // Must stay above rt: members are initialised in the order of their declaration, and rt is
    // built from this clock.
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime(clock);
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app;
};

TEST_F(ActiveSessionWriteOrderTest, WritesForTwoProjectsWaitForThePermitInTurn) {
    app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
    // The test takes the permit itself, so both writes have to queue behind it whatever order the
    // runtime starts them in.
    auto held = db_utils::active_session_write_order::write_order().try_lock();
    ASSERT_TRUE(held);
    // Taken before the two starts, so that the wait below looks for two more parked tasks than
    // there were already.
    const auto parked_before = tovalo::testing::parked_now();
    auto first = tovalo::testing::start(*rt, set_active_session_id(app, "/p1", std::nullopt));
    auto second = tovalo::testing::start(*rt, set_active_session_id(app, "/p2", std::nullopt));
    // Neither writes while the permit is held elsewhere.
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before, 2));
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_workspace_state"), 0);
    // Gives the permit up. From here both writes can run to their end, and the two rows show that
    // neither was lost while waiting.
    held->reset();
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(first.take());
    EXPECT_TRUE(second.take());
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_workspace_state"), 2);
}

TEST_F(ActiveSessionWriteOrderTest, APoolWithoutAConnectionForFiveSecondsEndsThePreparation) {
    auto options = platform::sql::app_pool_options();
    // With one connection, held by the test, the write cannot get one. The pool's own limit of 120
    // seconds lies far beyond five, so an error at five seconds must come from the command.
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::seconds{120};
    auto pool = MUST(platform::sql::Pool::connect(path_, options));
    app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool));
    auto held = MUST(pool->acquire());

    auto write = tovalo::testing::start(*rt, set_active_session_id(app, "/p1", std::nullopt));
    // The write has to be queued at the pool before the clock moves; otherwise the time could pass
    // before its limit has begun to run.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return pool->waiting() == 1; }));
    // The limit is pinned to the millisecond: after 4999 ms the write is still pending, and 1 ms
    // more makes 5000 ms and ends it.
    tovalo::testing::advance_when_asleep(*rt, *clock, 1, 4999ms);
    EXPECT_TRUE(tovalo::testing::still_asleep_within(*rt, 1ms));
    EXPECT_FALSE(write.done());
    clock->advance(1ms);
    ASSERT_TRUE(write.wait());
    auto written = write.take();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              AppError::database_error("Timed out preparing the active session update after 5 seconds"));

    // The abandoned acquisition gives its connection back, and the permit is free.
    held = platform::sql::PooledConnection();
    // One idle connection and no waiter show that the timed-out write neither kept the connection
    // nor stayed in the queue for it.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return pool->idle_count() == 1 && pool->waiting() == 0; }));
    // The permit is reached without naming an app or a pool, so it is shared with the other test;
    // one left taken would block later writes.
    EXPECT_TRUE(db_utils::active_session_write_order::write_order().try_lock());
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_workspace_state"), 0);
}

} // namespace
} // namespace tovalo::commands::settings
