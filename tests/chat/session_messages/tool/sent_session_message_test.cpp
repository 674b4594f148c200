// The send_session_message tool's result as the calling row reads it.
#include "chat/session_messages/tool/sent_session_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::session_messages::tool {
namespace {

// One complete JSON member without outer braces, so a case can join it to others. Its three values
// match those of `docs` in the test.
constexpr const char* kRecipient = R"("recipient":{"sessionId":"s-2","title":"Docs","agent":"claude"})";

// Puts the recipient first and closes the object: passing "status":"queued" gives
// {"recipient":{...},"status":"queued"}.
std::string with_recipient(const std::string& rest) {
    return "{" + std::string(kRecipient) + "," + rest + "}";
}

TEST(SentSessionMessageResult, Outcomes) {
    const ChatSessionPeer docs{"s-2", "Docs", runtime::ChatAgent::Claude};
    using S = SentSessionMessage;
    struct Case {
        std::string output;
        std::optional<SentSessionMessage> result;
    };
    // Queued and already-sent both read as Sent, and like waiting-for-approval they need a
    // recipient. A failure may lack one, but its reason must be a string that is not blank, and it
    // is kept untrimmed: " no route " keeps both spaces. A recipient with missing fields voids
    // even a failure that has a reason.
    const Case cases[] = {
        {"  " + with_recipient(R"("status":"queued")") + "\n", S{docs, S::Sent{}}},
        {with_recipient(R"("status":"already-sent")"), S{docs, S::Sent{}}},
        {with_recipient(R"("status":"waiting-for-approval")"), S{docs, S::AwaitingApproval{}}},
        {R"({"status":"queued"})", std::nullopt},
        {R"({"status":"waiting-for-approval","recipient":null})", std::nullopt},
        {with_recipient(R"("status":"failed","reason":"busy")"), S{docs, S::Failed{"busy"}}},
        {R"({"status":"failed","reason":" no route "})", S{std::nullopt, S::Failed{" no route "}}},
        {R"({"status":"failed","reason":"  "})", std::nullopt},
        {R"({"status":"failed","reason":3})", std::nullopt},
        {R"({"status":"failed"})", std::nullopt},
        {with_recipient(R"("status":"delivered")"), std::nullopt},
        {with_recipient(R"("status":7)"), std::nullopt},
        {R"({"recipient":{"sessionId":"s-2"},"status":"failed","reason":"x"})", std::nullopt},
        {"Message queued.", std::nullopt},
        {R"(["queued"])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The rows have no names, so a mismatch prints the tool output that caused it.
        EXPECT_EQ(sent_session_message(c.output), c.result) << c.output;
    }
}

} // namespace
} // namespace tovalo::chat::session_messages::tool
