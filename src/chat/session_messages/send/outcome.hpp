// What a send of a message to another session answers the calling agent: a
// receipt when the message is (or already was) queued, a failure with its
// reason and, where the agent can act, a next step.
#pragma once

#include "chat/session_messages/origin.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tovalo::chat::session_messages::send {

struct SessionMessageFailure {
    std::string reason;
    std::optional<ChatSessionPeer> recipient;  // once the recipient session is known
    std::optional<std::string> next_step;

    static SessionMessageFailure make(std::optional<ChatSessionPeer> recipient, std::string reason) {
        return SessionMessageFailure{std::move(reason), std::move(recipient), std::nullopt};
    }
    SessionMessageFailure next(std::string step) && {
        next_step = std::move(step);
        return std::move(*this);
    }

    bool operator==(const SessionMessageFailure&) const = default;
};

struct SessionMessageReceipt {
    struct Queued {
        bool operator==(const Queued&) const = default;
    };
    struct WaitingForApproval {
        std::string hold_reason;
        bool operator==(const WaitingForApproval&) const = default;
    };
    struct AlreadySent {
        bool operator==(const AlreadySent&) const = default;
    };

    ChatSessionPeer recipient;
    std::variant<Queued, WaitingForApproval, AlreadySent> status;

    bool operator==(const SessionMessageReceipt&) const = default;
};

} // namespace tovalo::chat::session_messages::send
