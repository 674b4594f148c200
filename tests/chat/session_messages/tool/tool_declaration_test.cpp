// How the session message tool is offered.
#include "chat/session_messages/tool/tool_declaration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::chat::session_messages::tool {
namespace {

using nlohmann::json;

TEST(SessionMessageToolSpec, QuotesTheMessageHeaderAndNeedsBothArguments) {
    const json spec = tool_spec();
    EXPECT_EQ(spec["type"], "function");
    EXPECT_EQ(spec["name"], "send_session_message");
    // Compared with the JSON boolean, so a string "true" would not pass.
    EXPECT_EQ(spec["deferLoading"], true);
    // The schema is compared whole, so an added property or a reworded description fails here. Key
    // order inside objects does not matter, but the order in the required array does.
    EXPECT_EQ(spec["inputSchema"],
              (json{{"type", "object"},
                    {"additionalProperties", false},
                    {"properties",
                     {{"recipientSessionId", {{"type", "string"}, {"description", "The Tovalo session id of the recipient."}}},
                      {"message", {{"type", "string"}, {"description", "The complete message. Markdown is allowed."}}}}},
                    {"required", {"recipientSessionId", "message"}}}));
    // The conversion throws when the member is not a string, which ends the test before the text
    // checks.
    const std::string description = spec["description"];
    // Only the start, two bullets and the end of the description are pinned. Wording between them
    // can change without touching this test.
    EXPECT_TRUE(description.starts_with(
        "Send a message to another Tovalo session. The agent of that session (Codex or Claude) receives it as a new "
        "message and works on it with that session's own access.\n\nUse it when the user asks you to send"));
    // The leading line break and dash tie the match to the start of a bullet, not to any mention
    // of the header.
    EXPECT_NE(description.find("\n- Each message starts with the line \"Message from another Tovalo session. Answer this "
                               "message in one of three ways: do it, ask one question, or object with the reason.\" and a "
                               "<session_message from_session_id=\"...\" from_title=\"...\" from_agent=\"...\"> tag."),
              std::string::npos);
    EXPECT_NE(description.find("\n- The recipient gets the message in its running turn after its current step."),
              std::string::npos);
    EXPECT_TRUE(description.ends_with("The result says so; tell the user."));
}

} // namespace
} // namespace tovalo::chat::session_messages::tool
