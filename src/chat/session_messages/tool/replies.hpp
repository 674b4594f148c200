// The texts that the send_session_message tool answers its calling agent: a
// receipt or a failure as compact JSON with sorted members, which the calling
// row reads back with sent_session_message().
#pragma once

#include "chat/session_messages/send/outcome.hpp"

#include <string>
#include <string_view>

namespace tovalo::chat::session_messages::tool {

inline constexpr std::string_view kQueuedNext =
    "The recipient gets the message in its running turn after its current step. A recipient that does not run "
    "starts a turn for it. A reply, if one comes, arrives later as a new message in this session. Do not wait or "
    "poll for it.";
inline constexpr std::string_view kWaitingNext =
    "The message is in the recipient's queue, but it waits until the user sends it from there. {} Tell the user.";
inline constexpr std::string_view kAlreadySentNext = "This tool call already queued the message. Do not send it again.";

// {"next", "recipient", "status"}.
std::string receipt_text(const send::SessionMessageReceipt& receipt);
// {"next", "reason", "recipient", "status": "failed"}; "next" and
// "recipient" left out when absent.
std::string failure_text(const send::SessionMessageFailure& failure);

} // namespace tovalo::chat::session_messages::tool
