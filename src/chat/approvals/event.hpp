// What the app-server client broadcasts about approvals: a new request, or
// the end of one with the user's decision (none when the agent resolved the
// request itself).
#pragma once

#include "chat/approvals/models.hpp"

#include <optional>
#include <variant>

namespace tovalo::chat::approvals::models {

struct ChatApprovalEvent {
    struct Request {
        ChatApprovalRequest request;
        bool operator==(const Request&) const = default;
    };
    struct Resolution {
        ChatApprovalRequest request;
        std::optional<ChatApprovalDecision> decision;
        bool operator==(const Resolution&) const = default;
    };
    std::variant<Request, Resolution> value;

    bool operator==(const ChatApprovalEvent&) const = default;
};

} // namespace tovalo::chat::approvals::models
