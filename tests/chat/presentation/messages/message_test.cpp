// The heading and the delivery signal of a message between sessions.
#include "chat/presentation/messages/message.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::presentation::messages {
namespace {

using contracts::ChatInterAgentMessageKind;
using contracts::ChatMessageDirection;

// Checks how a message between sessions words its heading, names its delivery and writes its link
// to JSON. Each test fills a fresh message field by field and compares what the message derives
// from those fields.
TEST(ChatPresentationMessage, TitleByDirectionAndKind) {
    struct Case {
        ChatMessageDirection direction;
        ChatInterAgentMessageKind kind;
        const char* title;
    };
    // The kind matters for received messages alone: a received task reads "Task from Planner",
    // while a sent task and a sent plain message both read "Message to Builder".
    for (const auto& c : {Case{ChatMessageDirection::Received, ChatInterAgentMessageKind::Task, "Task from Planner"},
                          Case{ChatMessageDirection::Received, ChatInterAgentMessageKind::Message, "Message from Planner"},
                          Case{ChatMessageDirection::Sent, ChatInterAgentMessageKind::Task, "Message to Builder"},
                          Case{ChatMessageDirection::Sent, ChatInterAgentMessageKind::Message, "Message to Builder"}}) {
        ChatPresentationMessage message;
        message.direction = c.direction;
        message.kind = c.kind;
        message.from = "Planner";
        message.to = "Builder";
        EXPECT_EQ(message.title(), c.title);
    }
}

TEST(ChatPresentationMessage, SignalByDelivery) {
    ChatPresentationMessage message;
    // A new message has no delivery, so there is no signal text at all rather than an empty one.
    EXPECT_EQ(message.signal(), std::nullopt);
    message.delivery = ChatPresentationMessageDelivery::Sent;
    EXPECT_EQ(message.signal(), "Sent");
    message.delivery = ChatPresentationMessageDelivery::NeedsApproval;
    EXPECT_EQ(message.signal(), "Needs approval");
    message.delivery = ChatPresentationMessageDelivery::NotSent;
    EXPECT_EQ(message.signal(), "Not sent");
}

// Absent link members are left out instead of being written as null, and a message without a link
// has no "link" key.
TEST(ChatPresentationMessage, LinkWithoutSessionOrThreadHasTheAnchorOnly) {
    ChatPresentationMessage message;
    message.link = ChatPresentationMessageLink{std::nullopt, std::nullopt, "tok"};
    EXPECT_NE(to_json_text(message).find(R"("link":{"anchor":"tok"})"), std::string::npos);
    message.link.reset();
    EXPECT_EQ(to_json_text(message).find("link"), std::string::npos);
}

} // namespace
} // namespace tovalo::chat::presentation::messages
