// The project directory commands as the page calls them: through the
// program's dispatcher, from the main window, on a real settings table.
#include "commands/settings/project_settings.hpp"

#include "db_utils/settings_repository/setting_write_locks.hpp"
#include "platform/async/sync.hpp"
#include "settings_fixture.hpp"
#include "utils/content/hashing.hpp"

#include <future>
#include <thread>

namespace tovalo::commands::settings {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ProjectSettingsCommandsTest : public tovalo::testing::SettingsCommandsTest {
protected:
    json error_of(const platform::shell::IpcAnswer& answer) {
        EXPECT_FALSE(answer.ok) << answer.json;
        return json::parse(answer.json);
    }
};

TEST_F(ProjectSettingsCommandsTest, AFreshDatabaseHoldsNoDirectoriesAndNoActiveSession) {
    EXPECT_EQ(call("get_project_directory_command").json, "null");
    EXPECT_EQ(call("get_project_directory_history_command").json, "[]");
    EXPECT_EQ(call("get_disconnected_project_directories_command").json, "[]");
    EXPECT_EQ(call("get_active_session_id_command", R"({"projectDirectory":"/p"})").json, "null");
}

TEST_F(ProjectSettingsCommandsTest, TheSelectedDirectoryIsStoredAndAnsweredInItsIdentityForm) {
    store("global.project_directory", "  /home/u/proj  ");
    EXPECT_EQ(call("get_project_directory_command").json, R"("/home/u/proj")");
    store("global.project_directory", "   ");
    EXPECT_EQ(call("get_project_directory_command").json, "null");

    EXPECT_EQ(call("set_project_directory_command", R"({"projectDirectory":" /home/u/other "})").json, "null");
    EXPECT_EQ(stored("global.project_directory"), "/home/u/other");
    EXPECT_EQ(call("set_project_directory_command", R"({"projectDirectory":"c:/Work/App/"})").json, "null");
    EXPECT_EQ(stored("global.project_directory"), R"(C:\Work\App)");

    // Blanks clear the selection: the empty text, read back as none.
    EXPECT_EQ(call("set_project_directory_command", R"({"projectDirectory":"   "})").json, "null");
    EXPECT_EQ(stored("global.project_directory"), "");
    EXPECT_EQ(call("get_project_directory_command").json, "null");

    EXPECT_FALSE(call("set_project_directory_command", "{}").ok);
    EXPECT_EQ(stored("global.project_directory"), "");
}

TEST_F(ProjectSettingsCommandsTest, SavedListsKeepTheFirstOfEachIdentityInOrder) {
    struct Case {
        const char* name;
        json given;
        const char* stored;
    } cases[] = {
        {"blanks and repeats", json{" /a ", "/a", "", "/b", "/a"}, R"(["/a","/b"])"},
        {"one Windows path in two forms", json{"c:/Proj/", R"(C:\Proj)"}, R"(["C:\\Proj"])"},
        {"POSIX trailing slash", json{"/a/", "/a"}, R"(["/a/","/a"])"},
        {"empty", json::array(), "[]"},
    };
    for (const auto& [command, argument, key] :
         {std::tuple{"set_project_directory_history_command", "history", "global.project_directory_history"},
          std::tuple{"set_disconnected_project_directories_command", "directories",
                     "global.disconnected_project_dirs"}}) {
        for (const auto& c : cases) {
            auto answer = call(command, json{{argument, c.given}}.dump());
            EXPECT_EQ(answer.json, "null") << command << ": " << c.name;
            EXPECT_EQ(stored(key), c.stored) << command << ": " << c.name;
        }
        EXPECT_FALSE(call(command, json{{argument, json{1, 2}}}.dump()).ok) << command;
        EXPECT_EQ(stored(key), "[]") << command;
    }
}

TEST_F(ProjectSettingsCommandsTest, TheHistoryKeepsItsFirst500EntriesAndTheOtherListsAll) {
    json many = json::array();
    for (int i = 0; i < 600; ++i) many.push_back("/p" + std::to_string(i));
    EXPECT_EQ(call("set_project_directory_history_command", json{{"history", many}}.dump()).json, "null");
    const json history = json::parse(stored("global.project_directory_history").value_or(""));
    ASSERT_EQ(history.size(), 500u);
    EXPECT_EQ(history.front(), "/p0");
    EXPECT_EQ(history.back(), "/p499");
    EXPECT_EQ(call("set_disconnected_project_directories_command", json{{"directories", many}}.dump()).json, "null");
    EXPECT_EQ(json::parse(stored("global.disconnected_project_dirs").value_or("")).size(), 600u);
}

TEST_F(ProjectSettingsCommandsTest, StoredListsAreReadCleanedOrRefusedAsJson) {
    for (const auto& [command, key] :
         {std::pair{"get_project_directory_history_command", "global.project_directory_history"},
          std::pair{"get_disconnected_project_directories_command", "global.disconnected_project_dirs"}}) {
        store(key, R"(["/a"," /a ","","/b","/a"])");
        EXPECT_EQ(call(command).json, R"(["/a","/b"])") << command;

        for (const char* text : {"not json", "", R"({"a":"b"})", "[1]", R"(["/a",null])"}) {
            store(key, text);
            auto error = error_of(call(command));
            EXPECT_EQ(error["code"], "JSON_ERROR") << command << " " << text << ": " << error.dump();
        }
    }
}

TEST_F(ProjectSettingsCommandsTest, TheActiveSessionIsFoundByTheDirectorysIdentity) {
    const std::string hash = utils::content::hash_string("/home/u/proj");
    // The ids as stored, blanks included: the column refers to a session row.
    insert_session_row("  s1 ");
    insert_session_row("   ");
    exec("INSERT INTO project_workspace_state (project_hash, project_directory, active_session_id, created_at, "
         "updated_at) VALUES ($1, '/home/u/proj', '  s1 ', 1, 1)",
         {hash});
    EXPECT_EQ(call("get_active_session_id_command", R"({"projectDirectory":"/home/u/proj "})").json, R"("s1")");
    EXPECT_EQ(call("get_active_session_id_command", R"({"projectDirectory":"/home/u/proj/"})").json, "null");

    for (const platform::sql::Value& id : {platform::sql::Value("   "), platform::sql::Value(nullptr)}) {
        exec("UPDATE project_workspace_state SET active_session_id = $1 WHERE project_hash = $2", {id, hash});
        EXPECT_EQ(call("get_active_session_id_command", R"({"projectDirectory":"/home/u/proj"})").json, "null");
    }
    EXPECT_FALSE(call("get_active_session_id_command", "{}").ok);
}

TEST_F(ProjectSettingsCommandsTest, AHistoryWriteWaitsWhileItsLockIsHeld) {
    store("global.project_directory_history", R"(["/old"])");
    auto held = db_utils::setting_write_locks::project_directory_history_lock().try_lock();
    ASSERT_TRUE(held);
    auto pending = std::async(std::launch::async, [this] {
        return call("set_project_directory_history_command", R"({"history":["/new"]})");
    });
    // The write cannot land while the lock is held, however long the call has run.
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(stored("global.project_directory_history"), R"(["/old"])");
    held->reset();
    EXPECT_EQ(pending.get().json, "null");
    EXPECT_EQ(stored("global.project_directory_history"), R"(["/new"])");
}

TEST_F(ProjectSettingsCommandsTest, AFailedWriteIsAnsweredAndKeepsTheStoredList) {
    store("global.disconnected_project_dirs", R"(["/kept"])");
    exec("CREATE TRIGGER refuse_disconnected BEFORE UPDATE ON app_settings WHEN NEW.key = "
         "'global.disconnected_project_dirs' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    auto error = error_of(call("set_disconnected_project_directories_command", R"({"directories":["/new"]})"));
    EXPECT_EQ(error["code"], "DATABASE_ERROR") << error.dump();
    const auto message = error["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("Database error: Failed to set app setting: ")) << message;
    EXPECT_NE(message.find("refused by the test"), std::string::npos) << message;
    EXPECT_EQ(stored("global.disconnected_project_dirs"), R"(["/kept"])");
}

} // namespace
} // namespace tovalo::commands::settings
