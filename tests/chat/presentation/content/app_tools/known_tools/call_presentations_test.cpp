// Calls of the program's own tools: recognised by name, arguments read and
// cleaned, titled per tool.
#include "chat/presentation/content/app_tools/known_tools/call_presentations.hpp"
#include "chat/presentation/content/app_tools/known_tools/protocol.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::content::app_tools::known_tools {
namespace {

using call_presentations::app_tool_call_presentation;
using nlohmann::json;

// Checks the way from a raw tool call to what the chat shows for it. The name is matched to a
// known tool, the arguments text is parsed, cleaned and bounded, and a title, subtitle and body
// are chosen per tool. Most checks go through this helper, which takes that whole path for a call
// whose flag is false; others call the protocol functions or call_presentation directly to pin a
// single step. An empty result means the name is not one of the program's own tools, so callers
// must check it before reading fields.
std::optional<AppToolCallPresentation> present(const char* tool, std::optional<std::string> arguments) {
    return app_tool_call_presentation(std::string(tool), false, arguments);
}

// A name counts bare, with "mcp__tovalo__" or with "tovalo." in front, and outer spaces are
// dropped. The rest is compared exactly.
TEST(AppToolFromName, OwnNamesAndPrefixes) {
    EXPECT_EQ(protocol::app_tool_from_name("  mcp__tovalo__maintain_sessions "), KnownAppTool::MaintainSessions);
    EXPECT_EQ(protocol::app_tool_from_name("tovalo.get_goal"), KnownAppTool::GetGoal);
    EXPECT_EQ(protocol::app_tool_from_name("send_session_message"), KnownAppTool::SendSessionMessage);
    // Near misses: wrong letter case in prefix or name, another server's prefix, the prefix
    // without "mcp__", a trailing digit, and an empty name.
    for (const char* other : {"MCP__TOVALO__maintain_sessions", "Maintain_sessions", "mcp__other__maintain_sessions",
                              "tovalo__maintain_sessions", "maintain_sessions2", ""}) {
        EXPECT_EQ(protocol::app_tool_from_name(other), std::nullopt) << other;
        EXPECT_EQ(present(other, "{}"), std::nullopt) << other;
    }
    // With the flag set to true, even a known name gives no presentation.
    EXPECT_EQ(app_tool_call_presentation(std::string("get_goal"), true, std::nullopt), std::nullopt);
    EXPECT_EQ(app_tool_call_presentation(std::nullopt, false, std::nullopt), std::nullopt);
}

TEST(ParseArguments, OnceOrTwiceEncoded) {
    // Some arguments arrive as a JSON string that itself holds JSON. The outer string is decoded
    // first, then its content is parsed, so both forms end in the same object.
    EXPECT_EQ(protocol::parse_arguments(std::string(R"( "{\"action\":\"guide\"}" )")), json::parse(R"({"action":"guide"})"));
    // Valid JSON on the outside, but the string's content does not parse, and the plain string is
    // not returned in its place.
    EXPECT_EQ(protocol::parse_arguments(std::string(R"("not json")")), std::nullopt);
    EXPECT_EQ(protocol::parse_arguments(std::string("[1]")), json::parse("[1]"));
    EXPECT_EQ(protocol::parse_arguments(std::string("{")), std::nullopt);
    EXPECT_EQ(protocol::parse_arguments(std::nullopt), std::nullopt);
    // Deeper than the reader's nesting limit counts as not JSON.
    EXPECT_EQ(protocol::parse_arguments(std::string(100000, '[')), std::nullopt);
    // These 200 brackets are balanced and would be valid JSON, so only their depth makes them
    // fail. The call still gets its presentation, with a fixed sentence in place of the arguments.
    EXPECT_EQ(present("get_goal", std::string(200, '[') + std::string(200, ']'))->arguments,
              "Arguments could not be parsed.");
}

// Keys such as runId, projectDirectory, sessionId and targetAppSessionId are removed inside nested
// objects and inside objects in lists too. Their neighbours stay, so nested keeps only "keep".
TEST(SanitizedArguments, RoutingKeysVanishAtEveryDepth) {
    auto presentation = present("manage_sessions",
                                R"({"runId":"r1","projectDirectory":"/p","nested":{"sessionId":"s","keep":1},)"
                                R"("list":[{"targetAppSessionId":"t","b":2,"a":1}]})");
    EXPECT_EQ(json::parse(*presentation->arguments), json::parse(R"({"list":[{"a":1,"b":2}],"nested":{"keep":1}})"));
    // Pins the exact text as well: two-space indent and keys in sorted order, which puts list
    // before nested and a before b although the input has them the other way round.
    EXPECT_EQ(*presentation->arguments, "{\n  \"list\": [\n    {\n      \"a\": 1,\n      \"b\": 2\n    }\n  ],\n"
                                        "  \"nested\": {\n    \"keep\": 1\n  }\n}");
    EXPECT_TRUE(presentation->has_detail_view);

    // Once the only key is removed nothing is left to show, so the text is absent rather than
    // "{}", and no detail view is offered.
    presentation = present("manage_sessions", R"({"runId":"r1"})");
    EXPECT_EQ(presentation->arguments, std::nullopt);
    EXPECT_FALSE(presentation->has_detail_view);
    // Text that fails to parse is replaced by a fixed sentence and never shown raw, because no
    // keys could be removed from it. Blank text on the next line counts as no arguments, not as a
    // failure.
    EXPECT_EQ(present("manage_sessions", "not json")->arguments, "Arguments could not be parsed.");
    EXPECT_EQ(present("manage_sessions", "  ")->arguments, std::nullopt);
    EXPECT_EQ(present("manage_sessions", "[1,2]")->arguments, "[\n  1,\n  2\n]");

    // The text is 20000 characters long, well over the limit. The 12000 bytes include the
    // truncation marker, so the cut must leave room for it.
    const auto big = json{{"text", std::string(20000, 'x')}};
    const auto bounded = protocol::sanitized_arguments(big.dump(), &big);
    ASSERT_TRUE(bounded);
    EXPECT_TRUE(bounded->ends_with("\n... (truncated)"));
    EXPECT_LE(bounded->size(), 12000u);
}

// One call and what it should show. Without arguments the call came with none at all, which
// differs from an empty object; an absent subtitle or body must be nullopt, since an empty string
// would not compare equal.
struct Case {
    const char* tool;
    std::optional<std::string> arguments;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<std::string> body;
    bool has_detail_view;
};

// Arguments of the wrong kind are ignored, not converted: limit 5 gives "Up to 5 results", while
// "5", -5 and 5.5 give no subtitle. Blank strings count as absent, so a videoPath of two spaces
// still reads Create and only "/v.mp4" turns it into Revise. When both spellings of the budget are
// given, token_budget wins: 100, not 5.
TEST(CallPresentation, PerTool) {
    const std::string title300(300, 't');
    // Sits exactly on the 220 character limit and must come through without an ellipsis, while
    // title300 is cut to 220 plus one.
    const std::string title220(220, 't');
    // The body of a session message is trimmed but not shortened, so all 5000 characters have to
    // come back.
    const std::string message(5000, 'm');
    const Case cases[] = {
        {"get_goal", R"({"x":1})", "Get goal", std::nullopt, std::nullopt, false},
        {"maintain_sessions", R"("{\"action\":\"guide\"}")", "Open session maintenance guide", std::nullopt,
         std::nullopt, true},
        {"maintain_sessions", R"({"action":"listSessions","limit":5})", "List Tovalo sessions", "Up to 5 results",
         std::nullopt, true},
        {"maintain_sessions", R"({"action":"listSessions","limit":"5"})", "List Tovalo sessions", std::nullopt,
         std::nullopt, true},
        {"maintain_sessions", R"({"action":"listSessions","limit":-5})", "List Tovalo sessions", std::nullopt,
         std::nullopt, true},
        {"maintain_sessions", R"({"action":"listSessions","limit":5.5})", "List Tovalo sessions", std::nullopt,
         std::nullopt, true},
        // The routing keys that pick the session vanish from the arguments text.
        {"maintain_sessions", R"({"action":"resolveSession","targetSessionId":"  "})", "Resolve session",
         "Current session", std::nullopt, true},
        {"maintain_sessions", R"({"action":"resolveSession","targetAppSessionId":"a"})", "Resolve session",
         "Selected session", std::nullopt, true},
        {"maintain_sessions", R"({"action":"compact"})", "Maintain sessions", std::nullopt, std::nullopt, true},
        {"manage_sessions", R"({"action":"rename","name":" New "})", "Rename session", "New", std::nullopt, true},
        {"manage_sessions", R"({"action":"archive"})", "Manage sessions", std::nullopt, std::nullopt, true},
        {"send_mobile_notification", std::nullopt, "Mobile notification", std::nullopt, std::nullopt, true},
        {"send_mobile_notification", R"({"title":")" + title300 + R"("})", "Mobile notification",
         std::string(220, 't') + "…", std::nullopt, true},
        {"send_mobile_notification", R"({"title":")" + title220 + R"(","body":"b"})", "Mobile notification",
         title220, "b", true},
        {"synthesize_speech", R"({"title":"Intro","voice":"Kore","text":"Hello"})", "Generate speech",
         "Intro · Kore", "Hello", true},
        {"synthesize_speech", R"({"voice":"Kore"})", "Generate speech", "Voice: Kore", std::nullopt, true},
        {"create_explainer_video", R"({"title":"Flow","videoPath":"  "})", "Create explainer video", "Flow",
         std::nullopt, false},
        {"create_explainer_video", R"({"videoPath":"/v.mp4"})", "Revise explainer video", std::nullopt,
         std::nullopt, false},
        {"extract_video_context", R"({"intent":"key_moments","sourceType":"local_file","goal":"g"})",
         "Extract video context", "Key moments · Local video", "g", true},
        {"extract_video_context", R"({"sourceType":"screen_capture"})", "Extract video context", "Screen capture",
         std::nullopt, true},
        {"extract_video_context", R"({"sourceType":"youtube_url"})", "Extract video context", "YouTube",
         std::nullopt, true},
        {"send_session_message", R"({"message":"  )" + message + R"(  ","targetSessionId":"s"})",
         "Send message to session", std::nullopt, message, false},
        {"send_session_message", R"({"message":"  "})", "Send message to session", std::nullopt, std::nullopt, false},
        {"create_goal", R"({"objective":"Ship it","token_budget":100,"tokenBudget":5})", "Create goal",
         "100 token budget", "Ship it", true},
        {"create_goal", R"({"tokenBudget":5})", "Create goal", "5 token budget", std::nullopt, true},
        {"use_user_browser", R"({"action":"open","url":"https://a.test"})", "Open browser page", "https://a.test",
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto presentation = present(c.tool, c.arguments);
        // Stops here when the tool was not recognised, as the lines below read through the
        // optional.
        ASSERT_TRUE(presentation) << c.tool;
        EXPECT_EQ(presentation->title, c.title) << c.tool << " " << c.arguments.value_or("");
        EXPECT_EQ(presentation->subtitle, c.subtitle) << c.tool << " " << c.arguments.value_or("");
        EXPECT_EQ(presentation->body, c.body) << c.tool << " " << c.arguments.value_or("");
        EXPECT_EQ(presentation->has_detail_view, c.has_detail_view) << c.tool << " " << c.arguments.value_or("");
    }
}

TEST(CallPresentation, ArgumentsKeptOrDropped) {
    // For these two tools the arguments text is left out even though it parsed. Goal arguments are
    // kept, although the table above expects no detail view for get_goal: keeping the text and
    // offering the view are separate decisions.
    EXPECT_EQ(present("create_explainer_video", R"({"title":"Flow"})")->arguments, std::nullopt);
    EXPECT_EQ(present("send_session_message", R"({"message":"hi"})")->arguments, std::nullopt);
    EXPECT_EQ(present("get_goal", R"({"x":1})")->arguments, "{\n  \"x\": 1\n}");
    // A title alone, with no arguments text, opens no detail.
    const auto parsed = json::parse(R"({"title":"T"})");
    EXPECT_FALSE(call_presentations::call_presentation(KnownAppTool::SendMobileNotification, &parsed, std::nullopt)
                     .has_detail_view);
    // Arguments that are not an object give the default titles.
    const auto array = json::parse(R"([{"action":"guide"}])");
    // The text "[]" differs from the parsed array on purpose: the title depends on the parsed
    // value alone, and the guide action inside the array's element must not be found.
    const auto presentation = call_presentations::call_presentation(KnownAppTool::MaintainSessions, &array, "[]");
    EXPECT_EQ(presentation.title, "Maintain sessions");
}

} // namespace
} // namespace tovalo::chat::presentation::content::app_tools::known_tools
