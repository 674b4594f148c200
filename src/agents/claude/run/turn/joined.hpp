// Claiming an outbox operation for a Claude run exactly once: recorded in
// claude_operations with its Claude message id and bound to the run, found
// delivered by an earlier run, or refused; and the text sent for a message.
#pragma once

#include "agents/claude/runtime/storage.hpp"
#include "chat/contracts/runs.hpp"
#include "chat/send/request.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace tovalo::agents::claude::run::turn::joined {

inline constexpr std::string_view kClaudeOperationDiffers = "The Claude operation has a different message.";

struct Claimed {
    runtime::storage::ClaudeOperation operation;
};
struct DeliveredEarlier {
    chat::contracts::ChatSendResult result;
};
// Refusals are unadmitted (may be sent again) or uncertain (never again
// automatically).
using ClaimOutcome = std::variant<Claimed, DeliveredEarlier, chat::send::ChatSendError>;

platform::async::Task<ClaimOutcome> claim(chat::send::ChatSendRequest request, std::string native_session_id);

// The message and its attachment lines, as sent to Claude.
std::string input_text(const chat::send::ChatSendRequest& request);

} // namespace tovalo::agents::claude::run::turn::joined
