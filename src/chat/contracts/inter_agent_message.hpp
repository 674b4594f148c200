// Which way a message between sessions' agents travelled, what it was, who
// the other party was and whether it got through. The enumerations travel
// only as their value strings; the records are internal to the timeline.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::chat::contracts {

enum class ChatMessageDirection : std::uint8_t { Sent, Received };
inline constexpr std::array<std::string_view, 2> kChatMessageDirectionNames{"sent", "received"};

enum class ChatInterAgentMessageKind : std::uint8_t { Message, Task };
inline constexpr std::array<std::string_view, 2> kChatInterAgentMessageKindNames{"message", "task"};

constexpr std::string_view to_string(ChatMessageDirection v) {
    return kChatMessageDirectionNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view to_string(ChatInterAgentMessageKind v) {
    return kChatInterAgentMessageKindNames[static_cast<std::size_t>(v)];
}

// The other party of a message between agents or sessions.
struct ChatMessagePeer {
    struct Codex {  // the main Codex agent
        bool operator==(const Codex&) const = default;
    };
    struct CodexAgent {
        std::string path;
        bool operator==(const CodexAgent&) const = default;
    };
    struct Claude {  // the main Claude agent
        bool operator==(const Claude&) const = default;
    };
    struct ClaudeSubagent {
        std::optional<std::string> name;
        bool operator==(const ClaudeSubagent&) const = default;
    };
    struct ClaudeSession {  // another Claude session
        std::optional<std::string> title;
        bool operator==(const ClaudeSession&) const = default;
    };
    std::variant<Codex, CodexAgent, Claude, ClaudeSubagent, ClaudeSession> value;

    bool operator==(const ChatMessagePeer&) const = default;
};

struct ChatInterAgentDelivery {
    struct Sent {
        bool operator==(const Sent&) const = default;
    };
    struct NotSent {
        std::optional<std::string> reason;
        bool operator==(const NotSent&) const = default;
    };
    std::variant<Sent, NotSent> value;

    bool operator==(const ChatInterAgentDelivery&) const = default;
};

// Where a message row opens; times are epoch milliseconds.
struct ChatInterAgentLink {
    struct AfterInThread {
        std::int64_t at = 0;
        std::string thread_id;
        bool operator==(const AfterInThread&) const = default;
    };
    struct BeforeInCurrentThread {
        std::int64_t at = 0;
        bool operator==(const BeforeInCurrentThread&) const = default;
    };
    struct BeforeInThread {
        std::int64_t at = 0;
        std::string thread_id;
        bool operator==(const BeforeInThread&) const = default;
    };
    std::variant<AfterInThread, BeforeInCurrentThread, BeforeInThread> value;

    bool operator==(const ChatInterAgentLink&) const = default;
};

// A message between agents or sessions carried by an activity entry.
struct ChatTimelineInterAgentMessage {
    ChatMessageDirection direction = ChatMessageDirection::Sent;
    ChatInterAgentMessageKind kind = ChatInterAgentMessageKind::Message;
    bool local_agent = false;  // the local side is an agent rather than the session
    bool encrypted = false;    // the content is not available
    ChatMessagePeer peer;
    std::optional<ChatInterAgentDelivery> delivery;
    std::optional<ChatInterAgentLink> link;

    bool operator==(const ChatTimelineInterAgentMessage&) const = default;
};

} // namespace tovalo::chat::contracts
