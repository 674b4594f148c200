// Which way a message between sessions' agents travelled, and what it was.
// Both travel only as their value strings.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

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

} // namespace tovalo::chat::contracts
