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

#include <regex>

namespace tovalo::services::activity_signal {
namespace {

using platform::shell::IpcJsonBody;
using tovalo::testing::FakeShell;

// Every test gets a fresh fake shell with two windows and the program's dispatcher installed
// behind it. The repository is created but not given to the shell, so a test must call manage
// before the commands can find it; leaving that out is how the state before the database is open
// is played.
class ConsentCommandsTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        // The base class has to be set up first, since dir_ is used on the next line and pool_ at
        // the end.
        DbTest::SetUp();
        shell = FakeShell::create(dir_.path());
        shell->add_window("main");
        shell->add_window("session-1");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
    }

    // Sends args as raw JSON text, so tests can pass badly typed bodies. A missing answer is
    // recorded as a failure and replaced by a default one, which lets the caller read fields
    // without touching an empty optional.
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

    // The stored word is matched by exact case. A value that is not recognised reads as undecided
    // and gives no error.
    MUST(settings->set_setting(kConsentKey, "Allowed")); // wrong case
    EXPECT_EQ(call("get_activity_signal_consent_command").json, R"("undecided")");

    auto saved = call("set_activity_signal_consent_command", R"({"allowed":true})");
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.json, "null");
    EXPECT_EQ(call("get_activity_signal_consent_command").json, R"("allowed")");
    // The install id goes with the consent: allowing creates it, and declining below removes it
    // again.
    EXPECT_TRUE(MUST(settings->get_setting(kInstallIdKey)));

    EXPECT_EQ(call("set_activity_signal_consent_command", R"({"allowed":false})").json, "null");
    EXPECT_EQ(call("get_activity_signal_consent_command").json, R"("declined")");
    EXPECT_FALSE(MUST(settings->get_setting(kInstallIdKey)));
}

TEST_F(ConsentCommandsTest, TheSaveNeedsABooleanAllowed) {
    shell->manage<db_utils::SettingsRepository>(settings);
    // One body lacks the key and the others hold a string, a number and a null. None of them may
    // be converted to a boolean.
    for (const char* args : {R"({})", R"({"allowed":"true"})", R"({"allowed":1})", R"({"allowed":null})"}) {
        auto answer = call("set_activity_signal_consent_command", args);
        EXPECT_FALSE(answer.ok) << args;
        const auto message = nlohmann::json::parse(answer.json);
        ASSERT_TRUE(message.is_string()) << answer.json;
        EXPECT_TRUE(message.get<std::string>().starts_with(
            "invalid args `allowed` for command `set_activity_signal_consent_command`"))
            << message;
    }
    // The refusal comes before any write, so four bad calls leave no decision behind.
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
        // The body would be valid for the save, so the window label is the only ground for
        // refusal.
        auto answer = call(command, R"({"allowed":true})", "session-1");
        EXPECT_FALSE(answer.ok);
        // The error travels as a JSON string, so dump adds the quotes and escapes that the raw
        // message lacks.
        EXPECT_EQ(answer.json, nlohmann::json(ipc::window_not_allowed_message(command, "session-1")).dump());
    }
    EXPECT_FALSE(MUST(settings->get_setting(kConsentKey)));
}

TEST_F(ConsentCommandsTest, AllowingStoresALowerCaseVersionFourInstallId) {
    shell->manage<db_utils::SettingsRepository>(settings);
    EXPECT_EQ(call("set_activity_signal_consent_command", R"({"allowed":true})").json, "null");
    const auto id = MUST(settings->get_setting(kInstallIdKey));
    ASSERT_TRUE(id);
    // The third group must start with 4 and the fourth with 8, 9, a or b. regex_match covers the
    // whole string, so upper case, braces or trailing text would fail.
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *id;
    EXPECT_EQ(MUST(settings->get_setting(kConsentKey)), "allowed");
}

TEST_F(ConsentCommandsTest, DecliningOnAFreshDatabaseStoresTheDecision) {
    shell->manage<db_utils::SettingsRepository>(settings);
    EXPECT_EQ(call("set_activity_signal_consent_command", R"({"allowed":false})").json, "null");
    EXPECT_EQ(MUST(settings->get_setting(kConsentKey)), "declined");
    EXPECT_FALSE(MUST(settings->get_setting(kInstallIdKey)));
    EXPECT_FALSE(MUST(settings->get_setting(kLastSentDayKey)));
    EXPECT_EQ(call("get_activity_signal_consent_command").json, R"("declined")");
}

// Saving an allowed consent writes the install id before the decision, and the two writes are not
// undone together. The declined decision saved first leaves no id, so an id found at the end can
// only come from the failed call.
TEST_F(ConsentCommandsTest, AFailedConsentWriteKeepsTheNewInstallIdAndTheOldDecision) {
    shell->manage<db_utils::SettingsRepository>(settings);
    ASSERT_EQ(call("set_activity_signal_consent_command", R"({"allowed":false})").json, "null");
    // Refusing both statements makes the failure independent of how the save writes its row. The
    // WHEN clause limits it to the consent key, so the install id can still be stored.
    for (const char* when : {"INSERT", "UPDATE"}) {
        MUST(pool_->execute(fmt::format("CREATE TRIGGER refuse_consent_{0} BEFORE {0} ON app_settings WHEN NEW.key = "
                                        "'activity_signal.consent' BEGIN SELECT RAISE(ABORT, 'consent refused'); END",
                                        when)));
    }
    auto answer = call("set_activity_signal_consent_command", R"({"allowed":true})");
    ASSERT_FALSE(answer.ok) << answer.json;
    const auto error = nlohmann::json::parse(answer.json);
    EXPECT_EQ(error["code"], "DATABASE_ERROR") << answer.json;
    // The trigger's own text in the message proves that this write failed, and not some other
    // database step.
    EXPECT_NE(error["message"].get<std::string>().find("consent refused"), std::string::npos) << answer.json;
    EXPECT_TRUE(MUST(settings->get_setting(kInstallIdKey)));
    EXPECT_EQ(MUST(settings->get_setting(kConsentKey)), "declined");
}

} // namespace
} // namespace tovalo::services::activity_signal
