// The explainer video tool as the dispatcher reaches it: its declaration, the
// strict reading of its arguments, the key read after them, and the plain
// failure of a call whose job cannot be prepared.
#include "services/agent_tools/explainer_video/tool/tool.hpp"

#include "platform/json/json.hpp"
#include "services/agent_tools/runtime/runtime_fixture.hpp"

namespace tovalo::services::agent_tools {
namespace {

using nlohmann::json;
using namespace testing_support;

TEST(ExplainerVideoTool, TheDeclarationStatesTheRange) {
    const json spec = explainer_video::tool_spec();
    EXPECT_EQ(spec["name"], "create_explainer_video");
    EXPECT_EQ(spec["deferLoading"], true);
    const std::string description = spec["description"];
    // rfind with position 0 can match only at the start, so this is a test for the opening words;
    // the rest of the description is free to change.
    EXPECT_EQ(description.rfind("Create a narrated 30–120 second explainer video from a brief.", 0), 0u);
    // videoPath is not in the list, which matches the parser: it accepts a call without it.
    EXPECT_EQ(spec["inputSchema"]["required"], (json{"title", "brief"}));
    // In JSON Schema maxLength counts characters, while the parser's limit of the same number
    // counts UTF-8 bytes. A brief of 65536 euro signs fits the schema but has 196608 bytes, so the
    // parser has the last word.
    EXPECT_EQ(spec["inputSchema"]["properties"]["brief"]["maxLength"], 65536);
    EXPECT_EQ(spec["inputSchema"]["additionalProperties"], false);
}

TEST(ExplainerVideoTool, ArgumentsAreReadStrictly) {
    // 120 euro signs take 360 bytes. The title is exactly at its limit only if characters are
    // counted, so a count of bytes would refuse it below.
    const std::string three_byte_title = [] {
        std::string t;
        for (int i = 0; i < 120; ++i) t += "€";
        return t;
    }();
    // The cases fall into two groups. Errors of shape (missing, unknown or wrongly typed fields)
    // carry the prefix "Invalid video request", while values out of range get a plain sentence.
    // The sizes sit just past the limits: 121 characters for the title, 65537 bytes for the brief.
    // A line break, a tab and the control character U+0085 each spoil a title.
    const std::vector<std::pair<json, std::string>> refused = {
        {json::object(), "Invalid video request: missing field `title`"},
        {{{"title", "T"}}, "Invalid video request: missing field `brief`"},
        {{{"title", "T"}, {"brief", "B"}, {"duration", 60}},
         "Invalid video request: unknown field `duration`, expected one of `title`, `brief`, `videoPath`"},
        {"text", "Invalid video request: invalid type: string \"text\", expected struct VideoCall"},
        {json::array({"T"}), "Invalid video request: invalid length 1, expected struct VideoCall with 2 to 3 elements"},
        {{{"title", 5}, {"brief", "B"}}, "Invalid video request: invalid type: integer `5`, expected a string"},
        {{{"title", "   "}, {"brief", "B"}}, "title must have 1–120 characters on one line."},
        {{{"title", three_byte_title + "€"}, {"brief", "B"}}, "title must have 1–120 characters on one line."},
        {{{"title", "Two\nlines"}, {"brief", "B"}}, "title must have 1–120 characters on one line."},
        {{{"title", "Tab\there"}, {"brief", "B"}}, "title must have 1–120 characters on one line."},
        {{{"title", "C1\u0085x"}, {"brief", "B"}}, "title must have 1–120 characters on one line."},
        {{{"title", "T"}, {"brief", "  \n "}}, "brief must have 1–65536 UTF-8 bytes."},
        {{{"title", "T"}, {"brief", std::string(65537, 'b')}}, "brief must have 1–65536 UTF-8 bytes."},
    };
    for (const auto& [arguments, text] : refused) {
        // The cut keeps the brief of 65537 bytes from flooding the failure output.
        SCOPED_TRACE(arguments.dump().substr(0, 80));
        auto call = explainer_video::parse_call(arguments);
        // Stops here if a call was accepted, because error() may not be read from a result that
        // holds a value.
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error(), text);
    }
    // A JSON object normally keeps one value per key, so a repeated title would vanish before
    // parse_call saw it. MarkRepeats leaves a trace that parse_call can report, also for an object
    // nested inside another, as here.
    auto repeated = platform::json::parse(R"({"a": {"title": "T", "title": "U", "brief": "B"}})",
                                          platform::json::Duplicates::MarkRepeats);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(explainer_video::parse_call((*repeated)["a"]).error(), "Invalid video request: duplicate field `title`");

    // The title is trimmed, the brief keeps its outer spaces, and a null videoPath means the same
    // as none.
    auto intro = explainer_video::parse_call({{"title", "  Intro  "}, {"brief", " keep me "}, {"videoPath", nullptr}});
    ASSERT_TRUE(intro);
    EXPECT_EQ(*intro, (explainer_video::VideoCall{"Intro", " keep me ", std::nullopt}));
    // Arguments may also come as an array in field order: title, brief and then an optional
    // videoPath.
    auto positional = explainer_video::parse_call(json::array({"T", "B"}));
    ASSERT_TRUE(positional);
    EXPECT_EQ(*positional, (explainer_video::VideoCall{"T", "B", std::nullopt}));
    // Both upper limits are themselves allowed: 120 characters and 65536 bytes pass together.
    auto longest = explainer_video::parse_call({{"title", three_byte_title}, {"brief", std::string(65536, 'b')},
                                                {"videoPath", "/v.mp4"}});
    ASSERT_TRUE(longest) << longest.error();
    EXPECT_EQ(longest->video_path, "/v.mp4");
}

TEST(ExplainerVideoTool, FailuresAfterTheJobExistedCarryItsFacts) {
    // Without facts the output is a plain sentence; with them it becomes a JSON text that holds
    // the same sentence under "error".
    EXPECT_EQ(explainer_video::failure_output("no luck", std::nullopt), "Explainer video could not be created: no luck");
    chat::contracts::ChatExplainerVideo facts;
    // Only two fields are set, so the other values in the expected text are the type's defaults.
    // The text is compared as a string, which also fixes the order of the keys.
    facts.revision = 2;
    facts.scenes = 3;
    EXPECT_EQ(explainer_video::failure_output("Video creation was cancelled because its parent run ended.", facts),
              R"({"error":"Explainer video could not be created: Video creation was cancelled because its parent run )"
              R"(ended.","explainerVideo":{"engine":"codex","revision":2,"scenes":3,"durationMs":0,"framesRendered":0,)"
              R"("framesTotal":0}})");
}

TEST_F(AppToolsTest, TheExplainerVideoCallJudgesItsArgumentsBeforeTheKey) {
    offer();
    const auto routing = claude_routing("s-1", "run-gone");
    // No key is stored yet and the arguments are empty, so both are wrong; the answer about the
    // title shows which is judged first.
    EXPECT_EQ(reply_text(call("create_explainer_video", json::object(), routing)),
              "Invalid video request: missing field `title`");
    const json good = {{"title", "Intro"}, {"brief", "Why it works."}};
    EXPECT_EQ(reply_text(call("create_explainer_video", good, routing)), "Add a Gemini API key in Settings > API Keys.");
    // A key of spaces only counts as no key.
    put_gemini_key("   ");
    EXPECT_EQ(reply_text(call("create_explainer_video", good, routing)), "Add a Gemini API key in Settings > API Keys.");
    secrets->fail(tovalo::testing::FakeSecretStore::Op::Read, "locked");
    // The arguments are as empty as in the first call, yet the answer differs: a store that can't
    // be read is reported ahead of a missing title, while a key that is merely absent is reported
    // after it.
    const std::string unreadable = reply_text(call("create_explainer_video", json::object(), routing));
    EXPECT_EQ(unreadable.rfind("Could not read the Gemini API key: Keyring error: ", 0), 0u) << unreadable;
    // Lifts the scripted failure, or the call below would stop at the key again.
    secrets->fail(tovalo::testing::FakeSecretStore::Op::Read, std::nullopt);

    // With a key, a Claude call whose run has ended fails before any job.
    put_gemini_key(" key ");
    insert_session("s-1", "/p", 1000, "claude");
    const auto reply = call("create_explainer_video", good, routing);
    EXPECT_FALSE(reply_success(reply));
    // The failure comes before a job exists, so the text is the plain form of failure_output,
    // without JSON facts.
    EXPECT_EQ(reply_text(reply), "Explainer video could not be created: The Claude run that called the tool is not running.");
}

} // namespace
} // namespace tovalo::services::agent_tools
