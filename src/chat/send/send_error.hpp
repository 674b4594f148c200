// The failure of one send of a chat message, by what the outbox must do with
// the entry: keep it queued for a later attempt (Deferred), hold it as failed
// because no agent admitted it (Unadmitted), or reconcile it because the
// agent may have taken it (Uncertain). Each carries one user-facing message.
#pragma once

#include "chat/contracts/runs.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace tovalo::chat::send {

struct ChatSendError {
    enum class Kind : std::uint8_t { Deferred = 0, Unadmitted = 1, Uncertain = 2 };

    Kind kind = Kind::Unadmitted;
    std::string message;

    static ChatSendError deferred(std::string message) { return {Kind::Deferred, std::move(message)}; }
    static ChatSendError unadmitted(std::string message) { return {Kind::Unadmitted, std::move(message)}; }
    static ChatSendError uncertain(std::string message) { return {Kind::Uncertain, std::move(message)}; }

    bool operator==(const ChatSendError&) const = default;
};

// What one send answers: the agent's result or the failure.
using ChatSendOutcome = std::expected<contracts::ChatSendResult, ChatSendError>;

} // namespace tovalo::chat::send
