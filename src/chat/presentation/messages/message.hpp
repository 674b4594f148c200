// The facts of a message between sessions or between agents as the timeline
// and the outbox show them: who talked to whom, a one-line preview, whether it
// got through and where to open it.
#pragma once

#include "chat/contracts/inter_agent_message.hpp"
#include "runtime/chat_agent.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::messages {

enum class ChatPresentationMessagePeerKind : std::uint8_t { Session, Agent };
inline constexpr std::array<std::string_view, 2> kChatPresentationMessagePeerKindNames{"session", "agent"};

enum class ChatPresentationMessageDelivery : std::uint8_t { Sent, NeedsApproval, NotSent };
inline constexpr std::array<std::string_view, 3> kChatPresentationMessageDeliveryNames{"sent", "needs-approval",
                                                                                       "not-sent"};

constexpr std::string_view wire_name(ChatPresentationMessagePeerKind v) {
    return kChatPresentationMessagePeerKindNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(ChatPresentationMessageDelivery v) {
    return kChatPresentationMessageDeliveryNames[static_cast<std::size_t>(v)];
}

struct ChatPresentationMessagePeer {
    ChatPresentationMessagePeerKind kind = ChatPresentationMessagePeerKind::Session;
    std::optional<runtime::ChatAgent> agent;

    bool operator==(const ChatPresentationMessagePeer&) const = default;
};

struct ChatPresentationMessageLink {
    std::optional<std::string> app_session_id;  // the other session the row refers to
    std::optional<std::string> thread_id;       // the agent thread the row refers to
    std::string anchor;                         // a timeline anchor token

    bool operator==(const ChatPresentationMessageLink&) const = default;
};

struct ChatPresentationMessage {
    contracts::ChatMessageDirection direction = contracts::ChatMessageDirection::Received;
    contracts::ChatInterAgentMessageKind kind = contracts::ChatInterAgentMessageKind::Message;
    std::string from;
    std::string to;
    ChatPresentationMessagePeer peer;
    std::optional<std::string> preview;
    std::optional<ChatPresentationMessageDelivery> delivery;
    std::optional<std::string> failure_reason;
    std::optional<ChatPresentationMessageLink> link;

    // "Task from {}" or "Message from {}" with "from" for a received message,
    // "Message to {}" with "to" for a sent one.
    std::string title() const;
    // "Sent", "Needs approval", "Not sent"; none without a delivery.
    std::optional<std::string> signal() const;

    bool operator==(const ChatPresentationMessage&) const = default;
};

// Keys in declared order in text and in the ordered value; absent members left out.
std::string to_json_text(const ChatPresentationMessagePeer& peer);
nlohmann::json to_json_value(const ChatPresentationMessagePeer& peer);
nlohmann::ordered_json to_ordered_json(const ChatPresentationMessagePeer& peer);
std::string to_json_text(const ChatPresentationMessageLink& link);
nlohmann::json to_json_value(const ChatPresentationMessageLink& link);
nlohmann::ordered_json to_ordered_json(const ChatPresentationMessageLink& link);
std::string to_json_text(const ChatPresentationMessage& message);
nlohmann::json to_json_value(const ChatPresentationMessage& message);
nlohmann::ordered_json to_ordered_json(const ChatPresentationMessage& message);

} // namespace tovalo::chat::presentation::messages
