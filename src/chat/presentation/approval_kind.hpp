// What an approval asks for and where it stands; the approval request and the
// timeline's approval row carry the same kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::chat::presentation {

enum class ChatTimelineApprovalKind : std::uint8_t { CommandExecution, FileChange, Permissions };
inline constexpr std::array<std::string_view, 3> kChatTimelineApprovalKindNames{"command-execution", "file-change",
                                                                                "permissions"};

enum class ChatTimelineApprovalStatus : std::uint8_t {
    Pending, Accepted, AcceptedForSession, AcceptedBroadly, Declined, Cancelled, Expired
};
inline constexpr std::array<std::string_view, 7> kChatTimelineApprovalStatusNames{
    "pending", "accepted", "accepted-for-session", "accepted-broadly", "declined", "cancelled", "expired"};

constexpr std::string_view wire_name(ChatTimelineApprovalKind kind) {
    return kChatTimelineApprovalKindNames[static_cast<std::size_t>(kind)];
}
constexpr std::string_view wire_name(ChatTimelineApprovalStatus status) {
    return kChatTimelineApprovalStatusNames[static_cast<std::size_t>(status)];
}

// The kind of the app-server's approval request method; none for another method.
constexpr std::optional<ChatTimelineApprovalKind> approval_kind_for_method(std::string_view method) {
    if (method == "item/commandExecution/requestApproval") return ChatTimelineApprovalKind::CommandExecution;
    if (method == "item/fileChange/requestApproval") return ChatTimelineApprovalKind::FileChange;
    if (method == "item/permissions/requestApproval") return ChatTimelineApprovalKind::Permissions;
    return std::nullopt;
}

} // namespace tovalo::chat::presentation
