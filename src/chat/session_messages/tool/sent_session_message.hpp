// The result of the send_session_message tool as the calling row shows it.
#pragma once

#include "chat/session_messages/origin.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::chat::session_messages::tool {

struct SentSessionMessage {
    struct Sent {
        bool operator==(const Sent&) const = default;
    };
    struct AwaitingApproval {
        bool operator==(const AwaitingApproval&) const = default;
    };
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };

    std::optional<ChatSessionPeer> recipient;
    std::variant<Sent, AwaitingApproval, Failed> outcome;

    bool operator==(const SentSessionMessage&) const = default;
};

// The trimmed output must be JSON with a readable "recipient" when there is
// one. "queued" and "already-sent" are sent and "waiting-for-approval" awaits
// approval, both only with a recipient; "failed" needs a non-blank "reason"
// string. Anything else gives none.
std::optional<SentSessionMessage> sent_session_message(std::string_view output);

} // namespace tovalo::chat::session_messages::tool
