// The reply envelope every tool call answers with, and the two argument
// readers of the tools' parsers.
#include "services/agent_tools/tool_calls/arguments.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::agent_tools {
namespace {

using nlohmann::json;

// Comparing dumped text rather than JSON values pins the exact bytes, including the sorted member
// order. The id is echoed in the kind it came in: 7 stays a number and "req" stays a string.
TEST(ToolReplyEnvelope, WritesTheIdTheTextAndTheOutcome) {
    EXPECT_EQ(platform::json::dump(tool_success_response(json(7), "ok")),
              R"({"id":7,"result":{"contentItems":[{"text":"ok","type":"inputText"}],"success":true}})");
    EXPECT_EQ(platform::json::dump(tool_error_response(json("req"), "no")),
              R"({"id":"req","result":{"contentItems":[{"text":"no","type":"inputText"}],"success":false}})");
    // Items a handler adds follow the text unchanged.
    const json image = {{"type", "inputImage"}, {"imageUrl", "data:image/png;base64,AA"}};
    // A null id must survive as null in the reply, and the two extra items differ in kind, so a
    // handler's image is not turned into text.
    const json reply = tool_success_response(json(nullptr), "see", {json{{"type", "inputText"}, {"text", "more"}}, image});
    EXPECT_EQ(reply["id"], nullptr);
    // Compared as JSON values, so only the order of the items matters here, not that of their
    // members.
    EXPECT_EQ(reply["result"]["contentItems"],
              (json{{{"text", "see"}, {"type", "inputText"}}, {{"text", "more"}, {"type", "inputText"}}, image}));
}

TEST(ToolArguments, RequiredStringsKeepTheirTextAndBoundedOnesCountCharacters) {
    // Blankness is judged on the content, but the returned text keeps its outer spaces.
    EXPECT_EQ(required_string({{"title", "  Hi  "}}, "title"), (std::expected<std::string, std::string>("  Hi  ")));
    // Blank text, a number, null, a missing key and arguments that are no object all end in the
    // same message.
    for (const json& arguments : {json{{"title", "   "}}, json{{"title", 3}}, json{{"title", nullptr}}, json::object(),
                                  json::array()}) {
        EXPECT_EQ(required_string(arguments, "title"), std::unexpected(std::string("title is required.")));
    }
    // Each ß takes two bytes in UTF-8, so 60 of them are 120 bytes and still fit a limit of 60.
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "ß";
    EXPECT_EQ(bounded_string(sixty, "title", 60), (std::expected<std::string, std::string>(sixty)));
    // The added x makes 61 characters, one too many; the message takes its name and number from
    // the arguments.
    EXPECT_EQ(bounded_string(sixty + "x", "title", 60),
              std::unexpected(std::string("title must be at most 60 characters.")));
    EXPECT_EQ(bounded_string(" a ", "name", 3), (std::expected<std::string, std::string>(" a ")));
}

} // namespace
} // namespace tovalo::services::agent_tools
