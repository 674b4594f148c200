// The desktop tools in the Claude host's forms: capabilities, tool call
// events, tool results and the tool use ids of SDK messages.
#include "agents/claude/run/app_tools.hpp"

#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::run::app_tools {
namespace {

using nlohmann::json;

// Kept in lower case because formatted ids are compared with it as text.
const char* const kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A valid event that the tests alter one member at a time. The member "extra" is unknown to the
// reader and must not make it fail.
json tool_call_event() {
    return json{{"event", "toolCall"}, {"requestId", kRequestId}, {"toolUseId", "toolu_1"}, {"tool", "read_file"},
                {"arguments", {{"path", "/a"}}}, {"extra", 1}};
}

// Approval follows from the tool name: send_session_message gets "desktop", maintain_sessions gets
// "read-only", and other tools, even one without a name, get "agent".
TEST(ClaudeAppTools, CapabilitiesMapApprovalsAndMissingMembers) {
    services::agent_tools::AppToolBundle bundle;
    bundle.instructions = "Use the tools.";
    bundle.tools = {json{{"name", "send_session_message"}, {"description", "d1"}, {"inputSchema", {{"type", "object"}}}},
                    json{{"name", "maintain_sessions"}, {"description", "d2"}, {"inputSchema", json::object()}},
                    json{{"name", "read_file"}, {"description", "d3"}, {"extra", true}},
                    json{{"description", "nameless"}}};
    auto list = capability_list(bundle);
    EXPECT_EQ(list["instructions"], "Use the tools.");
    // Stops the test before the indexing below, since operator[] past the end of a non-const json
    // array grows it with nulls instead of failing.
    ASSERT_EQ(list["tools"].size(), 4u);
    EXPECT_EQ(list["tools"][0], (json{{"name", "send_session_message"}, {"description", "d1"},
                                      {"inputSchema", {{"type", "object"}}}, {"approval", "desktop"}}));
    EXPECT_EQ(list["tools"][1]["approval"], "read-only");
    // Comparing the whole object also catches surplus members: "extra" is not passed on, while the
    // missing inputSchema appears as an explicit null.
    EXPECT_EQ(list["tools"][2], (json{{"name", "read_file"}, {"description", "d3"}, {"inputSchema", nullptr},
                                      {"approval", "agent"}}));
    EXPECT_EQ(list["tools"][3]["name"], nullptr);
    EXPECT_EQ(list["tools"][3]["approval"], "agent");
}

// With null for both arguments the answer still has a "tools" member holding an empty array, so a
// reader can loop over it without a special case.
TEST(ClaudeAppTools, UntilAToolRuntimeIsInstalledNoToolIsOffered) {
    auto rt = tovalo::testing::make_runtime();
    EXPECT_EQ(tovalo::testing::run(*rt, capabilities(nullptr, nullptr))["tools"], json::array());
}

TEST(ClaudeAppTools, AToolCallEventIsRead) {
    auto call = ClaudeToolCall::from_event(tool_call_event());
    ASSERT_TRUE(call) << call.error().to_string();
    // The id is held as a parsed UUID, so it is formatted again before the comparison.
    EXPECT_EQ(utils::ids::format_uuid(call->request_id), kRequestId);
    EXPECT_EQ(call->tool_use_id, "toolu_1");
    EXPECT_EQ(call->tool, "read_file");
    EXPECT_EQ(call->arguments, (json{{"path", "/a"}}));

    auto without_use = tool_call_event();
    // Null means that no tool use id was given and reads as an empty optional. A value of another
    // type, such as the number 3 in the next test, is an error instead.
    without_use["toolUseId"] = nullptr;
    auto bare = ClaudeToolCall::from_event(without_use);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->tool_use_id, std::nullopt);
}

TEST(ClaudeAppTools, ABadToolCallEventFails) {
    // Builds an event that differs from the valid one in a single member, so a failure can be put
    // down to that member. A discarded json value asks for the key to be erased; null could not
    // serve as that signal because it is a real value that an event may carry.
    auto changed = [](const char* key, json value) {
        auto event = tool_call_event();
        if (value.is_discarded()) event.erase(key);
        else event[key] = std::move(value);
        return event;
    };
    const json gone(json::value_t::discarded);
    struct Case {
        const char* name;
        json event;
        const char* code;
    } cases[] = {
        {"another event", changed("event", "toolCancel"), "VALIDATION_ERROR"},
        {"no event", changed("event", gone), "JSON_ERROR"},
        {"no request id", changed("requestId", gone), "JSON_ERROR"},
        {"a request id that is no UUID", changed("requestId", "call-1"), "JSON_ERROR"},
        {"a numeric tool use id", changed("toolUseId", 3), "JSON_ERROR"},
        {"no tool", changed("tool", gone), "JSON_ERROR"},
        {"no arguments", changed("arguments", gone), "JSON_ERROR"},
        {"not an object", json::array(), "JSON_ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = ClaudeToolCall::from_event(c.event);
        // Ends the test if a bad event was accepted, as there would be no error to read below.
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error().code(), c.code) << call.error().to_string();
    }
    // The detail is a fixed sentence that does not repeat the event name received.
    EXPECT_EQ(ClaudeToolCall::from_event(changed("event", "toolCancel")).error().detail(), "Invalid Claude tool event.");
}

TEST(ClaudeAppTools, TheToolResultRequestCarriesTheRepliesResult) {
    // Parsed from upper case on purpose: the request must carry the lower-case form in kRequestId,
    // whatever the spelling of the input.
    const auto id = *utils::ids::parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
    auto failed = services::agent_tools::tool_error_response("call-1", "It broke.");
    // Only the reply's "result" is carried over. Its own id "call-1" does not appear, because the
    // request is matched by the UUID.
    EXPECT_EQ(tool_result_request(id, failed),
              (json{{"method", "toolResult"}, {"requestId", kRequestId}, {"result", failed["result"]}}));
    // A reply without a result yields null.
    EXPECT_EQ(tool_result_request(id, json{{"id", 1}})["result"], nullptr);
}

// Ids come from two kinds of message: a stream event that starts a tool_use block, and the content
// list of an assistant message. Order is kept, and a block with a non-string id is skipped without
// losing those after it, so "a", 5, "b" gives "a", "b". The same block in a user message counts
// for nothing, and content of an unexpected shape gives an empty list rather than an error.
TEST(ClaudeAppTools, ToolUseIdsOfSdkMessages) {
    struct Case {
        const char* name;
        json message;
        std::vector<std::string> expected;
    } cases[] = {
        {"a tool use block starts",
         json{{"type", "stream_event"},
              {"event", {{"type", "content_block_start"}, {"content_block", {{"type", "tool_use"}, {"id", "t1"}}}}}},
         {"t1"}},
        {"a text block starts",
         json{{"type", "stream_event"},
              {"event", {{"type", "content_block_start"}, {"content_block", {{"type", "text"}, {"id", "t1"}}}}}},
         {}},
        {"an assistant message",
         json{{"type", "assistant"},
              {"message",
               {{"content", json::array({json{{"type", "tool_use"}, {"id", "a"}}, json{{"type", "text"}, {"id", "x"}},
                                         json{{"type", "tool_use"}, {"id", 5}}, json{{"type", "tool_use"}, {"id", "b"}}})}}}},
         {"a", "b"}},
        {"an assistant message without content", json{{"type", "assistant"}, {"message", json::object()}}, {}},
        {"content that is no list", json{{"type", "assistant"}, {"message", {{"content", "text"}}}}, {}},
        {"a user message", json{{"type", "user"}, {"message", {{"content", json::array({json{{"type", "tool_use"}, {"id", "u"}}})}}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tool_use_ids(c.message), c.expected);
    }
}

} // namespace
} // namespace tovalo::agents::claude::run::app_tools
