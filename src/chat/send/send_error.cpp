#include "chat/send/send_error.hpp"

#include "runtime/program_leaving.hpp"

#include <utility>

namespace tovalo::chat::send {

ChatSendOutcome as_answered_to_a_leaving_program(ChatSendOutcome outcome) {
    if (outcome || outcome.error().kind == ChatSendError::Kind::Uncertain) return outcome;
    // Read after the refusal: the exit marks the program leaving before it
    // stops any service, so every refusal the exit caused finds it marked.
    if (!tovalo::runtime::program_leaving()) return outcome;
    return std::unexpected(ChatSendError::leaving(std::move(outcome).error().message));
}

} // namespace tovalo::chat::send
