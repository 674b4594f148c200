// The two consent commands as the settings page calls them: through the
// program's dispatcher, from the main window, on a real settings table.
#include "services/activity_signal/commands.hpp"

#include "app/program.hpp"
#include "support/db_test.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "services/activity_signal/activity_signal.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::services::activity_signal {
namespace {

using platform::shell::IpcJsonBody;
using tovalo::testing::FakeShell;

class ConsentCommandsTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        shell = FakeShell::create(dir_.path());
        shell->add_window("main");
        shell->add_window("session-1");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
    }

    platform::shell::IpcAnswer call(std::string command, std::string args = "{}", std::string label = "main") {
        auto answer = shell->call(label, std::move(command), IpcJsonBody{std::move(args)});
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }

    std::shared_ptr<FakeShell> shell;
    std::shared_ptr<db_utils::SettingsRepository> settings;
};

TEST_F(ConsentCommandsTest, ReadAndSaveTheConsent) {
    shell->manage<db_utils::SettingsRepository>(settings);
    auto undecided = call("get_activity_signal_consent_command");
    EXPECT_TRUE(undecided.ok);
    EXPECT_EQ(undecided.json, R"("undecided")");

    MUST(settings->set_setting(kConsentKey, "Allowed")); // wrong case
    EXPECT_EQ(call("get_activity_signal_consent_command").json, R"("undecided")");

    auto saved = call("set_activity_signal_consent_command", R"({"allowed":true})");
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.json, "null");
    EXPECT_EQ(call("get_activity_signal_consent_command").json, R"("allowed")");
    EXPECT_TRUE(MUST(settings->get_setting(kInstallIdKey)));

    EXPECT_EQ(call("set_activity_signal_consent_command", R"({"allowed":false})").json, "null");
    EXPECT_EQ(call("get_activity_signal_consent_command").json, R"("declined")");
    EXPECT_FALSE(MUST(settings->get_setting(kInstallIdKey)));
}

TEST_F(ConsentCommandsTest, TheSaveNeedsABooleanAllowed) {
    shell->manage<db_utils::SettingsRepository>(settings);
    for (const char* args : {R"({})", R"({"allowed":"true"})", R"({"allowed":1})", R"({"allowed":null})"}) {
        auto answer = call("set_activity_signal_consent_command", args);
        EXPECT_FALSE(answer.ok) << args;
        const auto message = nlohmann::json::parse(answer.json);
        ASSERT_TRUE(message.is_string()) << answer.json;
        EXPECT_TRUE(message.get<std::string>().starts_with(
            "invalid args `allowed` for command `set_activity_signal_consent_command`"))
            << message;
    }
    EXPECT_FALSE(MUST(settings->get_setting(kConsentKey)));
}

TEST_F(ConsentCommandsTest, BeforeTheDatabaseIsOpenBothFail) {
    const nlohmann::json expected{{"code", "DATABASE_ERROR"},
                                  {"message", "Database error: The desktop database is not ready."},
                                  {"details", nullptr}};
    auto get = call("get_activity_signal_consent_command");
    EXPECT_FALSE(get.ok);
    EXPECT_EQ(nlohmann::json::parse(get.json), expected);
    auto set = call("set_activity_signal_consent_command", R"({"allowed":true})");
    EXPECT_FALSE(set.ok);
    EXPECT_EQ(nlohmann::json::parse(set.json), expected);
}

TEST_F(ConsentCommandsTest, OnlyTheMainWindowMayCall) {
    shell->manage<db_utils::SettingsRepository>(settings);
    for (const char* command : {"get_activity_signal_consent_command", "set_activity_signal_consent_command"}) {
        auto answer = call(command, R"({"allowed":true})", "session-1");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, nlohmann::json(ipc::window_not_allowed_message(command, "session-1")).dump());
    }
    EXPECT_FALSE(MUST(settings->get_setting(kConsentKey)));
}

} // namespace
} // namespace tovalo::services::activity_signal
