// The delivery status of a message row.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tovalo::chat::presentation::models::blocks {

enum class ChatPresentationMessageStatus : std::uint8_t { Sending, Sent, Failed, Queued, Canceled };
// Indexed by the enumerator's value, so the names must stay in declaration order: Queued has value
// 3 and picks "queued".
inline constexpr std::array<std::string_view, 5> kChatPresentationMessageStatusNames{"sending", "sent", "failed",
                                                                                     "queued", "canceled"};

// The status must be one of the five enumerators, since its value is the index as it stands.
constexpr std::string_view wire_name(ChatPresentationMessageStatus status) {
    return kChatPresentationMessageStatusNames[static_cast<std::size_t>(status)];
}

} // namespace tovalo::chat::presentation::models::blocks
