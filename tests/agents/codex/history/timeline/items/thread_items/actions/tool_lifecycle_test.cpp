/*
 * Checks the helpers that read a tool item's result, arguments, outcome, title and name. Each
 * helper takes the raw JSON item and must cope with fields that are absent, null, blank or of the
 * wrong type. Some fields have alternatives, such as "server" and "namespace", and the tables fix
 * which one wins and when a bad value stops the search instead of passing it on.
 */
#include "agents/codex/history/timeline/items/thread_items/actions/tool_lifecycle.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::tool_lifecycle {
namespace {

using nlohmann::json;

// The key list passed in decides which fields are looked at. Null and blank strings are passed
// over, so a result of "   " lets " trimmed " from "output" through, itself trimmed. Content items
// win over "result". Values that are not strings are written as compact JSON, so 5 becomes "5".
TEST(ToolItemLifecycle, ResultValueInOrderOfPreference) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"result":null,"output":"ok"})", "ok"},
        {R"({"result":{"a":1}})", R"({"a":1})"},
        {R"({"contentItems":[{"type":"text","text":"from parts"}],"result":"r"})", "from parts"},
        {R"({"result":"   ","output":" trimmed "})", "trimmed"},
        {R"({"output":5})", "5"},
        {R"({"result":null})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& [item, value] : cases) {
        EXPECT_EQ(tool_item_value(json::parse(item), kToolResultKeys), value) << item;
    }
    // The same item has a usable result, but the error keys must find "boom".
    EXPECT_EQ(tool_item_value(json::parse(R"({"error":"boom","result":"r"})"), kToolErrorKeys), "boom");
}

TEST(ToolItemLifecycle, LongResultsAreBoundedWithTheMark) {
    // 5000 characters are over the bound. The mark counts toward it, so the kept text has to be
    // shorter than kToolTextMaxChars.
    const auto value = tool_item_value(json{{"output", std::string(5000, 'r')}}, kToolResultKeys);
    ASSERT_TRUE(value);
    EXPECT_LE(value->size(), kToolTextMaxChars);
    EXPECT_TRUE(value->ends_with("... (truncated)"));
    EXPECT_TRUE(value->starts_with("rrrr"));
}

TEST(ToolItemLifecycle, Arguments) {
    // For the video tool of "tovalo", named by either namespace or server, only the title is kept,
    // and it is null if the arguments have none or are not an object. The same tool under "other"
    // gets the general treatment: JSON indented by two spaces. String arguments are trimmed but
    // not reformatted, so {"raw": 1} keeps its inner space. An explicit null gives "null", while
    // absent arguments give nullopt.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"tool":"create_explainer_video","namespace":"tovalo","arguments":{"title":"Intro","scenes":[1,2]}})",
         R"({"title":"Intro"})"},
        {R"({"tool":"create_explainer_video","server":"tovalo","arguments":{"scenes":[]}})", R"({"title":null})"},
        {R"({"tool":"create_explainer_video","namespace":"tovalo","arguments":"text"})", R"({"title":null})"},
        {R"({"tool":"create_explainer_video","namespace":"other","arguments":{"title":"Intro"}})",
         "{\n  \"title\": \"Intro\"\n}"},
        {R"({"tool":"x","arguments":"   "})", std::nullopt},
        {R"({"tool":"x","arguments":"  {\"raw\": 1} "})", R"({"raw": 1})"},
        {R"({"arguments":{"path":"a","b":[true]}})", "{\n  \"b\": [\n    true\n  ],\n  \"path\": \"a\"\n}"},
        {R"({"arguments":null})", "null"},
        {R"({"tool":"x"})", std::nullopt},
    };
    for (const auto& [item, arguments] : cases) EXPECT_EQ(tool_item_arguments(json::parse(item)), arguments) << item;
}

// Failure and refusal are separate outcomes: a declined item is not an error.
TEST(ToolItemLifecycle, ErrorsAndRefusals) {
    struct Case {
        std::string item;
        bool error;
        bool declined;
    };
    // Status words are compared trimmed and without regard to case, so " FAILED " counts. isError
    // must be the boolean true; the string "true" does not count. A result string is examined only
    // if the whole of it parses as JSON, so text with JSON at its end is no error.
    const Case cases[] = {
        {R"({"success":false})", true, false},
        {R"({"success":true})", false, false},
        {R"({"error":{"message":"x"}})", true, false},
        {R"({"error":null})", false, false},
        {R"({"status":" FAILED "})", true, false},
        {R"({"status":"Error"})", true, false},
        {R"({"status":"Rejected"})", false, true},
        {R"({"status":" declined"})", false, true},
        {R"({"status":"completed"})", false, false},
        {R"({"result":{"isError":true}})", true, false},
        {R"({"result":{"isError":"true"}})", false, false},
        {R"({"result":"{\"isError\":true}"})", true, false},
        {R"({"result":"{\"isError\":false}"})", false, false},
        {R"({"result":"not json {\"isError\":true}"})", false, false},
        {R"({})", false, false},
    };
    for (const auto& c : cases) {
        const json item = json::parse(c.item);
        EXPECT_EQ(tool_item_has_error(item), c.error) << c.item;
        EXPECT_EQ(tool_item_is_declined(item), c.declined) << c.item;
    }
}

TEST(ToolItemLifecycle, ActionTitles) {
    // One character over the longest accepted title; the case with 96 is still returned whole.
    const std::string long_title(97, 't');
    // The action name is used if the title is absent or not a string. A string title that is blank
    // or too long gives nullopt instead of falling back to "Act". Titles with control characters
    // or a text direction override such as U+202E are refused, while ordinary non-ASCII letters
    // pass.
    const std::pair<json, std::optional<std::string>> cases[] = {
        {json::parse(R"({"arguments":{"title":" Open docs "}})"), "Open docs"},
        {json::parse(R"({"appContext":{"actionName":"Act"}})"), "Act"},
        {json::parse(R"({"arguments":{"title":5},"appContext":{"actionName":"Act"}})"), "Act"},
        {json{{"arguments", {{"title", long_title}}}, {"appContext", {{"actionName", "Act"}}}}, std::nullopt},
        {json{{"arguments", {{"title", std::string(96, 't')}}}}, std::string(96, 't')},
        {json::parse(R"({"arguments":{"title":"   "},"appContext":{"actionName":"Act"}})"), std::nullopt},
        {json{{"arguments", {{"title", "evil\u202Etxt"}}}}, std::nullopt},
        {json{{"arguments", {{"title", "tab\there"}}}}, std::nullopt},
        {json{{"arguments", {{"title", "c1\u0085x"}}}}, std::nullopt},
        {json{{"arguments", {{"title", "Caf\u00e9"}}}}, "Caf\u00e9"},
        {json::parse(R"({})"), std::nullopt},
    };
    for (const auto& [item, title] : cases) EXPECT_EQ(tool_item_action_title(item), title) << item.dump();
}

TEST(ToolItemLifecycle, DisplayNamesAndTheUserBrowserTool) {
    // The server or namespace is trimmed and joined to the name with a dot; a blank one adds no
    // prefix. A server alone makes no name.
    const std::pair<std::string, std::optional<std::string>> names[] = {
        {R"({"tool":"search"})", "search"},
        {R"({"tool":"search","server":"docs"})", "docs.search"},
        {R"({"name":"search","namespace":" docs "})", "docs.search"},
        {R"({"tool":"search","server":"  "})", "search"},
        {R"({"server":"docs"})", std::nullopt},
    };
    for (const auto& [item, name] : names) EXPECT_EQ(tool_item_protocol_name(json::parse(item)), name) << item;

    // A missing server is accepted, a different one is not. The last item differs from the first
    // only in using "name" for "tool", and that is enough to be refused.
    EXPECT_TRUE(is_user_browser_tool_item(json::parse(R"({"tool":"use_user_browser","server":"tovalo"})")));
    EXPECT_TRUE(is_user_browser_tool_item(json::parse(R"({"tool":"use_user_browser"})")));
    EXPECT_FALSE(is_user_browser_tool_item(json::parse(R"({"tool":"use_user_browser","server":"other"})")));
    EXPECT_FALSE(is_user_browser_tool_item(json::parse(R"({"name":"use_user_browser","server":"tovalo"})")));
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::tool_lifecycle
