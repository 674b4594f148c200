// What an approval asks for; the approval request and the timeline's approval
// row carry the same value.
#pragma once

#include <optional>
#include <string_view>

namespace tovalo::chat::presentation {

enum class ChatTimelineApprovalKind { CommandExecution, FileChange, Permissions };

constexpr std::string_view wire_name(ChatTimelineApprovalKind kind) {
    switch (kind) {
    case ChatTimelineApprovalKind::CommandExecution: return "command-execution";
    case ChatTimelineApprovalKind::FileChange: return "file-change";
    case ChatTimelineApprovalKind::Permissions: return "permissions";
    }
    return "command-execution";
}

// The kind of the app-server's approval request method; none for another method.
constexpr std::optional<ChatTimelineApprovalKind> approval_kind_for_method(std::string_view method) {
    if (method == "item/commandExecution/requestApproval") return ChatTimelineApprovalKind::CommandExecution;
    if (method == "item/fileChange/requestApproval") return ChatTimelineApprovalKind::FileChange;
    if (method == "item/permissions/requestApproval") return ChatTimelineApprovalKind::Permissions;
    return std::nullopt;
}

} // namespace tovalo::chat::presentation
