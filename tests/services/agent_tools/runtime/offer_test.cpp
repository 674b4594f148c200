// What a turn is offered: the tools in their fixed order, chosen by the
// notification setting and the Gemini key, and the sentence naming them.
#include "services/agent_tools/runtime/runtime_fixture.hpp"

namespace tovalo::services::agent_tools {
namespace {

using testing_support::AppToolsTest;
using nlohmann::json;

// Keeps the order of the bundle, so comparing with this list checks the order of the tools as well
// as their presence.
std::vector<std::string> names(const AppToolBundle& bundle) {
    std::vector<std::string> out;
    for (const auto& tool : bundle.tools) out.push_back(tool["name"].get<std::string>());
    return out;
}

// The tools offered whatever the settings and the key say. The tests extend copies of this list,
// since the optional tools come after it.
const std::vector<std::string> kAlways = {"use_user_browser", "maintain_sessions", "manage_sessions",
                                          "send_session_message"};

TEST_F(AppToolsTest, OnlyAStoredExactTrueOffersTheNotificationTool) {
    // The stored text is neither trimmed nor folded to one case: " true" and "TRUE" both leave the
    // tool out.
    for (const char* stored : {"TRUE", " true", "1", "false"}) {
        SCOPED_TRACE(stored);
        set("show_notifications", stored);
        EXPECT_EQ(names(offer()), kAlways);
    }
    set("show_notifications", "true");
    auto bundle = offer();
    auto expected = kAlways;
    expected.push_back("send_mobile_notification");
    EXPECT_EQ(names(bundle), expected);
    // Five tools give four phrases, because maintain_sessions and manage_sessions share "session
    // management".
    EXPECT_EQ(bundle.description,
              "Tovalo app tools for Chrome browser control, session management, messages to other sessions, mobile push "
              "notifications.");
}

TEST_F(AppToolsTest, TheTrimmedWordFrequentPicksTheFrequentWording) {
    set("show_notifications", "true");
    struct Case {
        const char* policy;
        const char* label;
    };
    // Spaces around the word are dropped but its case counts: " frequent " matches, "Frequent"
    // does not and falls back to the wording for important only.
    for (const Case& c : {Case{" frequent ", "User setting: frequent."}, Case{"Frequent", "User setting: important only."},
                          Case{"important", "User setting: important only."}}) {
        SCOPED_TRACE(c.policy);
        set("agent_notification_policy", c.policy);
        const auto bundle = offer();
        // The tool is read at index 4 next, so the size is asserted first; the notification tool
        // follows the four constant ones.
        ASSERT_EQ(bundle.tools.size(), 5u);
        EXPECT_NE(bundle.tools[4]["description"].get<std::string>().find(c.label), std::string::npos);
    }
}

TEST_F(AppToolsTest, TheGeminiToolsNeedAUsableKeyAndNeverFailTheOffer) {
    gemini_tools::install_gemini_tools(std::make_shared<testing_support::ScriptedGeminiTools>());
    EXPECT_EQ(names(offer()), kAlways);  // no key stored
    put_gemini_key("   ");
    EXPECT_EQ(names(offer()), kAlways);
    // The key is usable now but reading it fails. The offer still succeeds and only leaves the
    // Gemini tools out, so a locked store can't cost a turn its other tools.
    put_gemini_key("key");
    secrets->fail(tovalo::testing::FakeSecretStore::Op::Read, "locked");
    EXPECT_EQ(names(offer()), kAlways);
    secrets->fail(tovalo::testing::FakeSecretStore::Op::Read, std::nullopt);

    auto seven = kAlways;
    // In the list the explainer video comes before the video context tool, while the sentence
    // below names video analysis first. The two orders are separate, and both are fixed by these
    // tests.
    seven.insert(seven.end(), {"synthesize_speech", "create_explainer_video", "extract_video_context"});
    EXPECT_EQ(names(offer()), seven);

    set("show_notifications", "true");
    const auto all = offer();
    auto eight = kAlways;
    // The notification tool goes between the constant tools and the Gemini tools, not at the end.
    eight.insert(eight.end(), {"send_mobile_notification", "synthesize_speech", "create_explainer_video",
                               "extract_video_context"});
    EXPECT_EQ(names(all), eight);
    EXPECT_EQ(all.description,
              "Tovalo app tools for Chrome browser control, session management, messages to other sessions, mobile push "
              "notifications, text-to-speech audio, video analysis, explainer videos.");
    // The instructions begin with the description itself, so a change to the phrases shows up in
    // both.
    EXPECT_EQ(all.instructions, all.description +
                                    " Find the tovalo tool for the task. Follow its instructions. For a video, give a "
                                    "brief. Its tool runs a worker.");
}

// No scripted tools are installed here, so the declarations checked are the program's own.
TEST_F(AppToolsTest, TheProgramsGeminiToolsAreOfferedForAStoredKey) {
    put_gemini_key(" \t ");
    EXPECT_EQ(names(offer()), kAlways);
    // A padded key still counts as usable; only a key that is blank after trimming, like the
    // spaces and tab above, does not.
    put_gemini_key(" key ");
    const auto bundle = offer();
    auto expected = kAlways;
    expected.insert(expected.end(), {"synthesize_speech", "create_explainer_video", "extract_video_context"});
    EXPECT_EQ(names(bundle), expected);
    EXPECT_EQ(bundle.description,
              "Tovalo app tools for Chrome browser control, session management, messages to other sessions, "
              "text-to-speech audio, video analysis, explainer videos.");
    // Every declaration is in the offer's form.
    for (const auto& tool : bundle.tools) {
        EXPECT_EQ(tool["type"], "function");
        EXPECT_EQ(tool["deferLoading"], true);
        EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
    }
}

TEST_F(AppToolsTest, TheFirstOfferRemembersTheApplicationHandle) {
    // The handle must be empty at the start, or the check after offer() would prove nothing.
    EXPECT_EQ(app_handle(), nullptr);
    offer();
    EXPECT_EQ(app_handle(), app);
    auto other = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "other");
    // capabilities() is called directly so that it gets another application; the handle of the
    // first offer must stay.
    run(capabilities(other, settings));
    EXPECT_EQ(app_handle(), app);
}

} // namespace
} // namespace tovalo::services::agent_tools
