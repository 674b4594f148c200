// The user's own settings as the page calls them: through the program's
// dispatcher, from the main window, on a real settings table and real folders.
#include "commands/settings/user_settings.hpp"

#include "db_utils/settings_repository/setting_write_locks.hpp"
#include "platform/async/sync.hpp"
#include "runtime/app_state.hpp"
#include "settings_fixture.hpp"
#include "utils/content/hashing.hpp"

#include <filesystem>
#include <fstream>
#include <future>

namespace tovalo::commands::settings {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UserSettingsCommandsTest : public tovalo::testing::SettingsCommandsTest {
protected:
    json error_of(const platform::shell::IpcAnswer& answer, std::string_view code) {
        EXPECT_FALSE(answer.ok) << answer.json;
        auto error = json::parse(answer.json);
        EXPECT_EQ(error["code"], code) << answer.json;
        return error;
    }
    std::string message_of(const platform::shell::IpcAnswer& answer, std::string_view code) {
        return error_of(answer, code)["message"].get<std::string>();
    }
    fs::path make_dir(std::string_view name) {
        auto path = dir_.path() / name;
        fs::create_directories(path);
        return fs::canonical(path);
    }
    platform::shell::IpcAnswer set_folders(const std::string& project, const json& folders) {
        return call("set_external_folders_command", json{{"projectDirectory", project}, {"folders", folders}}.dump());
    }
    platform::shell::IpcAnswer get_folders(const std::string& project) {
        return call("get_external_folders_command", json{{"projectDirectory", project}}.dump());
    }
    std::optional<std::string> stored_folders(const std::string& project) {
        auto row = MUST(pool_->query_optional(
            "SELECT external_folders_json FROM project_workspace_state WHERE project_hash = $1",
            {utils::content::hash_string(project)}));
        if (!row) return std::nullopt;
        return MUST(row->text("external_folders_json"));
    }
};

TEST_F(UserSettingsCommandsTest, ExternalFoldersNeedAProjectDirectory) {
    EXPECT_EQ(message_of(set_folders("   ", json::array()), "VALIDATION_ERROR"),
              "Validation error: projectDirectory is required");
    EXPECT_EQ(message_of(get_folders(" \t "), "VALIDATION_ERROR"), "Validation error: projectDirectory is required");
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_workspace_state"), 0);
}

TEST_F(UserSettingsCommandsTest, ExternalFoldersAreStoredCanonicalOnceEachInTheirFirstPlace) {
    const auto project = make_dir("proj").string();
    const auto a = make_dir("a");
    const auto b = make_dir("b");
    fs::create_directory_symlink(a, dir_.path() / "link-to-a");
    EXPECT_EQ(get_folders(project).json, "[]");

    const json folders{(dir_.path() / "b").string(), (dir_.path() / "link-to-a").string(), a.string(),
                       (dir_.path() / "a" / ".." / "b").string()};
    ASSERT_EQ(set_folders(project, folders).json, "null");
    const std::string expected = json{b.string(), a.string()}.dump();
    EXPECT_EQ(stored_folders(project), expected);
    EXPECT_EQ(get_folders(project).json, expected);

    // The same directory with blanks around it is the same row; its creation time stays.
    exec("UPDATE project_workspace_state SET created_at = 5, updated_at = 5");
    ASSERT_EQ(set_folders("  " + project + " ", json::array()).json, "null");
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_workspace_state"), 1);
    EXPECT_EQ(count("SELECT created_at FROM project_workspace_state"), 5);
    EXPECT_GT(count("SELECT updated_at FROM project_workspace_state"), 5);
    EXPECT_EQ(stored_folders(project), "[]");
    EXPECT_EQ(get_folders(project + " ").json, "[]");
}

TEST_F(UserSettingsCommandsTest, ABadFolderFailsTheWholeCallAndKeepsTheStoredList) {
    const auto project = make_dir("proj");
    const auto kept = make_dir("kept");
    ASSERT_EQ(set_folders(project.string(), json{kept.string()}).json, "null");
    const std::string before = *stored_folders(project.string());

    fs::create_directory_symlink(project, dir_.path() / "link-to-proj");
    const auto file = dir_.path() / "notes.txt";
    std::ofstream(file) << "x";
    const auto missing = dir_.path() / "missing";
    // A link to a directory whose name is not UTF-8: its canonical path has no exact text.
    const auto raw = dir_.path() / std::string("raw-\xff");
    fs::create_directory(raw);
    fs::create_directory_symlink(raw, dir_.path() / "link-to-raw");

    struct Case {
        std::string folder;
        const char* code;
        std::string message;
    } cases[] = {
        {project.string(), "CONFIG_ERROR", "Configuration error: External folder cannot be the project directory"},
        {(dir_.path() / "link-to-proj").string(), "CONFIG_ERROR",
         "Configuration error: External folder cannot be the project directory"},
        {file.string(), "CONFIG_ERROR", "Configuration error: External folder is not a directory: " + file.string()},
        {missing.string(), "IO_ERROR", "IO error: No such file or directory"},
        // The system would see only the part before the NUL: the project itself.
        {project.string() + std::string(1, '\0') + "/elsewhere", "IO_ERROR", "IO error: Invalid argument"},
        {(dir_.path() / "link-to-raw").string(), "CONFIG_ERROR",
         "Configuration error: External folder path is not valid UTF-8: " + (dir_.path() / "link-to-raw").string()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(set_folders(project.string(), json{kept.string(), c.folder}), c.code), c.message)
            << c.folder;
        EXPECT_EQ(stored_folders(project.string()), before) << c.folder;
    }
    // A project directory that does not exist fails even without folders.
    EXPECT_EQ(message_of(set_folders(missing.string(), json::array()), "IO_ERROR"),
              "IO error: No such file or directory");
    // A folder inside the project is accepted.
    const auto inside = make_dir("proj/sub");
    EXPECT_EQ(set_folders(project.string(), json{inside.string()}).json, "null");
}

TEST_F(UserSettingsCommandsTest, AStoredFolderListThatIsNotAnArrayIsAnInvalidState) {
    exec("INSERT INTO project_workspace_state (project_hash, project_directory, external_folders_json, created_at, "
         "updated_at) VALUES ($1, '/p', '{\"a\":1}', 1, 1)",
         {utils::content::hash_string("/p")});
    EXPECT_EQ(message_of(get_folders("/p"), "DATABASE_ERROR").rfind(
                  "Database error: Invalid project external folders state: invalid type: map", 0),
              0u);
}

TEST_F(UserSettingsCommandsTest, TheVocabularyLimitCountsCharacters) {
    struct Case {
        const char* name;
        std::string content;
        bool stored;
    } cases[] = {
        {"exactly the limit", std::string(100000, 'a'), true},
        {"two-byte characters", [] {
             std::string text;
             for (int i = 0; i < 60000; ++i) text += "\xC3\xA9";
             return text;
         }(), true},
        {"one more than the limit", std::string(100001, 'a'), false},
    };
    for (const auto& c : cases) {
        auto answer = call("update_personal_vocabulary_command", json{{"content", c.content}}.dump());
        if (c.stored) {
            ASSERT_TRUE(answer.ok) << c.name << ": " << answer.json.substr(0, 200);
            EXPECT_EQ(json::parse(answer.json)["content"], c.content) << c.name;
            EXPECT_EQ(stored("voice.personal_vocabulary"), c.content) << c.name;
        } else {
            EXPECT_EQ(message_of(answer, "VALIDATION_ERROR"),
                      "Validation error: Personal vocabulary must be 100000 characters or less")
                << c.name;
            EXPECT_NE(stored("voice.personal_vocabulary"), c.content) << c.name;
        }
    }
}

TEST_F(UserSettingsCommandsTest, WithoutAProjectTheGlobalVocabularyIsWritten) {
    for (const char* args : {R"({"content":"one"})", R"({"content":"two","projectDirectory":null})",
                             R"({"content":"","projectDirectory":"   "})"}) {
        auto answer = call("update_personal_vocabulary_command", args);
        ASSERT_TRUE(answer.ok) << answer.json;
        const auto vocabulary = json::parse(answer.json);
        EXPECT_EQ(vocabulary["projectDirectory"], nullptr) << args;
        EXPECT_EQ(vocabulary["content"], json::parse(args)["content"]) << args;
        EXPECT_EQ(stored("voice.personal_vocabulary"), vocabulary["content"].get<std::string>()) << args;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'voice.project_vocabulary.%'"), 0);
}

TEST_F(UserSettingsCommandsTest, AProjectVocabularyKeepsItsCreationTime) {
    const auto args = [](std::string_view content) {
        return json{{"content", content}, {"projectDirectory", " /home/u/proj "}}.dump();
    };
    auto first = json::parse(call("update_personal_vocabulary_command", args("alpha")).json);
    EXPECT_EQ(first["content"], "alpha");
    EXPECT_EQ(first["projectDirectory"], "/home/u/proj");
    const std::string key = "voice.project_vocabulary." + utils::content::hash_string("/home/u/proj");
    EXPECT_EQ(stored(key), "alpha");

    exec("UPDATE app_settings SET created_at = 5, updated_at = 5 WHERE key = $1", {key});
    auto second = json::parse(call("update_personal_vocabulary_command", args("beta")).json);
    EXPECT_EQ(second["content"], "beta");
    EXPECT_EQ(second["createdAt"], 5);
    EXPECT_GT(second["updatedAt"].get<std::int64_t>(), 5);

    auto read = json::parse(call("get_personal_vocabulary_command", R"({"projectDirectory":"/home/u/proj"})").json);
    EXPECT_EQ(read, second);
    // No fallback to the global text for a project without one.
    store("voice.personal_vocabulary", "global");
    auto other = json::parse(call("get_personal_vocabulary_command", R"({"projectDirectory":"/home/u/x"})").json);
    EXPECT_EQ(other["content"], "");
}

TEST_F(UserSettingsCommandsTest, AVocabularyUnderAnOlderKeyFormIsReadAndCopied) {
    const auto keys = db_utils::personal_vocabulary_setting_keys(std::string(R"(C:\proj)"));
    ASSERT_GE(keys.size(), 2u);
    store(keys[1], "legacy words");
    auto read = json::parse(call("get_personal_vocabulary_command", R"({"projectDirectory":"C:\\proj"})").json);
    EXPECT_EQ(read["content"], "legacy words");
    EXPECT_EQ(read["projectDirectory"], R"(C:\proj)");
    EXPECT_EQ(stored(keys[0]), "legacy words");
}

TEST_F(UserSettingsCommandsTest, OnboardingReadsTrueOnlyForTheExactText) {
    EXPECT_EQ(call("is_onboarding_completed_command").json, "false");
    EXPECT_EQ(call("set_onboarding_completed_command").json, "null");
    EXPECT_EQ(stored("onboarding_completed"), "true");
    EXPECT_EQ(call("is_onboarding_completed_command").json, "true");
    EXPECT_EQ(call("reset_onboarding_completed_command").json, "null");
    EXPECT_EQ(stored("onboarding_completed"), "false");
    EXPECT_EQ(call("is_onboarding_completed_command").json, "false");
    for (const char* text : {" true", "TRUE", "true\n", ""}) {
        store("onboarding_completed", text);
        EXPECT_EQ(call("is_onboarding_completed_command").json, "false") << text;
    }
}

TEST_F(UserSettingsCommandsTest, BeforeTheDatabaseTheOnboardingFlagLivesInMemory) {
    fs::create_directories(dir_.path() / "early");
    auto early = tovalo::testing::FakeShell::create(dir_.path() / "early");
    early->add_window("main");
    platform::shell::ShellHandlers handlers;
    handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
    early->install_handlers(std::move(handlers));
    auto state = runtime::AppState::create(nullptr);
    early->manage<runtime::AppState>(state);
    const auto ask = [&](std::string command) {
        auto answer = early->call("main", std::move(command));
        EXPECT_TRUE(answer);
        return answer.value_or(platform::shell::IpcAnswer{});
    };

    EXPECT_EQ(ask("is_onboarding_completed_command").json, "false");
    EXPECT_EQ(ask("set_onboarding_completed_command").json, "null");
    EXPECT_EQ(state->get_onboarding_completed(), true);
    EXPECT_EQ(ask("is_onboarding_completed_command").json, "true");
    EXPECT_EQ(message_of(ask("reset_onboarding_completed_command"), "DATABASE_ERROR"),
              "Database error: The desktop database is not ready.");
    EXPECT_EQ(state->get_onboarding_completed(), false);
    EXPECT_EQ(ask("is_onboarding_completed_command").json, "false");
    EXPECT_EQ(message_of(ask("get_session_sidebar_order_command"), "DATABASE_ERROR"),
              "Database error: The desktop database is not ready.");
}

TEST_F(UserSettingsCommandsTest, TheSidebarOrderMustMapProjectsToSessionIds) {
    EXPECT_EQ(call("get_session_sidebar_order_command").json, "null");
    EXPECT_EQ(call("set_session_sidebar_order_command", json{{"orderJson", "{}"}}.dump()).json, "null");
    EXPECT_EQ(stored("ui.session_sidebar_order.v1"), "{}");

    const std::string spaced = "{ \"/a\" : [ \"s2\",\"s1\" ] ,\n \"/b\":[] }";
    EXPECT_EQ(call("set_session_sidebar_order_command", json{{"orderJson", spaced}}.dump()).json, "null");
    EXPECT_EQ(stored("ui.session_sidebar_order.v1"), spaced);
    EXPECT_EQ(call("get_session_sidebar_order_command").json, json(spaced).dump());

    for (const char* bad : {R"(["/a"])", R"({"/a":"s1"})", R"({"/a":[1,2]})", "not json", "", R"({"/a":["s1"]} x)"}) {
        auto answer = call("set_session_sidebar_order_command", json{{"orderJson", bad}}.dump());
        error_of(answer, "JSON_ERROR");
        EXPECT_EQ(stored("ui.session_sidebar_order.v1"), spaced) << bad;
    }
}

TEST_F(UserSettingsCommandsTest, ASidebarWriteWaitsWhileItsLockIsHeld) {
    store("ui.session_sidebar_order.v1", "{}");
    auto held = db_utils::setting_write_locks::session_sidebar_order_lock().try_lock();
    ASSERT_TRUE(held);
    auto pending = std::async(std::launch::async, [this] {
        return call("set_session_sidebar_order_command", R"({"orderJson":"{\"/a\":[\"s1\"]}"})");
    });
    // The write cannot land while the lock is held, however long the call has run.
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(stored("ui.session_sidebar_order.v1"), "{}");
    held->reset();
    EXPECT_EQ(pending.get().json, "null");
    EXPECT_EQ(stored("ui.session_sidebar_order.v1"), R"({"/a":["s1"]})");
}

TEST_F(UserSettingsCommandsTest, TheAppearanceTextIsKeptAsItCame) {
    EXPECT_EQ(call("get_appearance_settings_json_command").json, "null");
    for (const char* value : {"not json at all {", R"({"theme": "dark"})", ""}) {
        EXPECT_EQ(call("set_appearance_settings_json_command", json{{"value", value}}.dump()).json, "null");
        EXPECT_EQ(stored("ui.appearance.v1"), value);
        EXPECT_EQ(call("get_appearance_settings_json_command").json, json(value).dump());
    }
    EXPECT_FALSE(call("set_appearance_settings_json_command", R"({"value":{}})").ok);
}

} // namespace
} // namespace tovalo::commands::settings
