// The failure of one send of a chat message, by what the outbox must do with
// the entry: keep it queued for a later attempt (Deferred), hold it as failed
// because no agent admitted it (Unadmitted), reconcile it because the agent
// may have taken it (Uncertain), or leave it exactly as it was before the
// attempt because the program is leaving and no agent took it (Leaving): the
// exit, not the message, ended that send, and the next start delivers it.
// Each carries one user-facing message.
#pragma once

#include "chat/contracts/runs.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace tovalo::chat::send {

struct ChatSendError {
    enum class Kind : std::uint8_t { Deferred = 0, Unadmitted = 1, Uncertain = 2, Leaving = 3 };

    Kind kind = Kind::Unadmitted;
    std::string message;

    static ChatSendError deferred(std::string message) { return {Kind::Deferred, std::move(message)}; }
    static ChatSendError unadmitted(std::string message) { return {Kind::Unadmitted, std::move(message)}; }
    static ChatSendError uncertain(std::string message) { return {Kind::Uncertain, std::move(message)}; }
    static ChatSendError leaving(std::string message) { return {Kind::Leaving, std::move(message)}; }

    bool operator==(const ChatSendError&) const = default;
};

// What one send answers: the agent's result or the failure.
using ChatSendOutcome = std::expected<contracts::ChatSendResult, ChatSendError>;

// A send that no agent took, refused once the program is leaving
// (runtime/program_leaving.hpp), is the exit's refusal whatever refused it (a
// service's own exit refusal, a client the exit stopped, a start the exit
// cut short): Leaving. Every other outcome, a send the agent may have taken
// among them (Uncertain), is answered as it is.
ChatSendOutcome as_answered_to_a_leaving_program(ChatSendOutcome outcome);

} // namespace tovalo::chat::send
