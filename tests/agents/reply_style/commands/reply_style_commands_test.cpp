// The reply-style commands as the page calls them: through the program's
// dispatcher, from the main window, on a real settings table.
#include "agents/reply_style/reply_style.hpp"

#include "commands/settings/settings_fixture.hpp"

namespace tovalo::agents::reply_style {
namespace {

using nlohmann::json;

// The expected answer is spelled out as text in two halves around the style value. Key order,
// wording and spacing are therefore all part of the check, which a comparison of parsed JSON would
// not cover.
constexpr std::string_view kSettingHead =
    R"({"label":"Reply style","description":"How the agents write their replies. Claude uses a change from your next )"
    R"(message. Codex uses a change in new sessions. An older Codex session can change after Codex compacts its )"
    R"(context.","style":)";
constexpr std::string_view kSettingOptions =
    R"(,"options":[{"value":"ste","label":"Simplified Technical English","description":"Short sentences, one )"
    R"(instruction in each sentence, the active voice, and common words (ASD-STE100)."},{"value":"default","label":)"
    R"("Default","description":"Each agent writes in its own style."}]})";

// The style goes between the quotes unescaped, so only plain words fit. The word ste gives
// "style":"ste" and then the options.
std::string setting_text(std::string_view style) {
    return std::string(kSettingHead) + "\"" + std::string(style) + "\"" + std::string(kSettingOptions);
}

// Adds nothing to the shared fixture. It gives these tests their own suite name.
class ReplyStyleCommandsTest : public tovalo::testing::SettingsCommandsTest {};

TEST_F(ReplyStyleCommandsTest, NoRowGivesSte) {
    auto answer = call("get_reply_style_command");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, setting_text("ste"));
}

TEST_F(ReplyStyleCommandsTest, AnUpdateStoresTheJsonStringAndAnswersTheSetting) {
    auto answer = call("update_reply_style_command", R"({"style":"default"})");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, setting_text("default"));
    EXPECT_EQ(stored("agent_reply_style"), "\"default\"");
    // Nine bytes are the seven letters of default and its two quotes, so the quotes belong to the
    // stored value.
    EXPECT_EQ(stored("agent_reply_style")->size(), 9u);
    EXPECT_EQ(call("get_reply_style_command").json, setting_text("default"));

    // The same reader as the remote API's: a one-key object names the style too.
    answer = call("update_reply_style_command", R"({"style":{"ste":null}})");
    // The stored value is still the plain string below, not the object that came in.
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, setting_text("ste"));
    EXPECT_EQ(stored("agent_reply_style"), "\"ste\"");
}

TEST_F(ReplyStyleCommandsTest, ABareWordIsUnreadableAtEveryRead) {
    // Without quotes the word is not valid JSON, although it is the name of a style.
    store("agent_reply_style", "default");
    // The second pass shows that a failed read neither silences the warning nor repairs the row.
    // The log is emptied first, so each pass can find only its own warning.
    for (int read = 0; read < 2; ++read) {
        (void)platform::log::capture_drain();
        EXPECT_EQ(call("get_reply_style_command").json, setting_text("ste"));
        const std::string logged = platform::log::capture_peek();
        EXPECT_NE(logged.find("The default reply style applies, because the saved one is not readable: Database "
                              "error: Unknown saved reply style: "),
                  std::string::npos)
            << logged;
    }
    EXPECT_EQ(stored("agent_reply_style"), "default");
}

TEST_F(ReplyStyleCommandsTest, OtherStylesAreRefusedBeforeTheCommandRuns) {
    // In order: an unknown word, a known word in the wrong case, a value of the wrong type, and no
    // style at all.
    for (const char* args : {R"({"style":"fancy"})", R"({"style":"Default"})", R"({"style":3})", "{}"}) {
        auto answer = call("update_reply_style_command", args);
        EXPECT_FALSE(answer.ok) << args;
        EXPECT_NE(answer.json.find("for command `update_reply_style_command`"), std::string::npos) << answer.json;
    }
    // There was no row before, and a refused call must not create one.
    EXPECT_EQ(stored("agent_reply_style"), std::nullopt);
}

TEST_F(ReplyStyleCommandsTest, AWriteFailureIsTheCommandsErrorAndChangesNothing) {
    // The trigger fires on updates only, so a row must exist first. An insert of a new key would
    // pass it.
    store("agent_reply_style", "\"ste\"");
    exec("CREATE TRIGGER refuse_reply_style BEFORE UPDATE ON app_settings WHEN NEW.key = 'agent_reply_style' "
         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    refuse_writes_of("agent_reply_style");
    auto answer = call("update_reply_style_command", R"({"style":"default"})");
    ASSERT_FALSE(answer.ok) << answer.json;
    auto error = json::parse(answer.json);
    EXPECT_EQ(error["code"], "DATABASE_ERROR") << answer.json;
    // The cause of the refusal must reach the caller. A general database message would fail here.
    EXPECT_NE(error["message"].get<std::string>().find("refused by the test"), std::string::npos) << answer.json;
    EXPECT_EQ(stored("agent_reply_style"), "\"ste\"");
    // No row would give ste as well, so the check of the row above is the one that proves the old
    // value stayed.
    EXPECT_EQ(call("get_reply_style_command").json, setting_text("ste"));
}

} // namespace
} // namespace tovalo::agents::reply_style
