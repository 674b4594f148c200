// Messages between sessions as the timeline and the outbox show them.
#include "chat/presentation/messages/session_message_rows.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::chat::presentation::messages {
namespace {

using platform::json::Json;

TEST(ReceivedSessionMessage, FromTheTrimmedSenderTitle) {
    struct Case {
        const char* title;
        const char* from;
    };
    for (const auto& c : {Case{"  Planning\u00a0", "Planning"}, Case{" \t ", "Untitled session"},
                          Case{"", "Untitled session"}, Case{"Fix  bugs", "Fix  bugs"}}) {
        const auto message = received_session_message({"s-2", c.title, runtime::ChatAgent::Codex});
        EXPECT_EQ(message.from, c.from) << c.title;
    }
    const auto message = received_session_message({"s-2", " Review ", runtime::ChatAgent::Claude});
    EXPECT_EQ(to_json_text(message), R"({"direction":"received","kind":"message","from":"Review",)"
                                     R"("to":"This session","peer":{"kind":"session","agent":"claude"}})");
}

TEST(ChatPresentationMessageWriters, OptionalMembersInOrder) {
    ChatPresentationMessage message;
    message.direction = contracts::ChatMessageDirection::Sent;
    message.kind = contracts::ChatInterAgentMessageKind::Task;
    message.from = "This session";
    message.to = "Unknown session";
    message.peer = {ChatPresentationMessagePeerKind::Session, std::nullopt};
    message.preview = "Look";
    message.delivery = ChatPresentationMessageDelivery::NotSent;
    message.failure_reason = "The agent gave no reason.";
    message.link = ChatPresentationMessageLink{std::nullopt, std::nullopt, "anchor-1"};
    const auto text = to_json_text(message);
    EXPECT_EQ(text, R"({"direction":"sent","kind":"task","from":"This session","to":"Unknown session",)"
                    R"("peer":{"kind":"session"},"preview":"Look","delivery":"not-sent",)"
                    R"("failureReason":"The agent gave no reason.","link":{"anchor":"anchor-1"}})");
    EXPECT_EQ(Json::parse(text), to_json_value(message));
    EXPECT_EQ(platform::json::dump(to_ordered_json(message)), text);
    EXPECT_EQ(to_json_text(ChatPresentationMessageLink{"s-1", "th-1", "a"}),
              R"({"appSessionId":"s-1","threadId":"th-1","anchor":"a"})");
}

} // namespace
} // namespace tovalo::chat::presentation::messages
