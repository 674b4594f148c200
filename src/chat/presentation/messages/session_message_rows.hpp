// Presentation of messages between sessions.
#pragma once

#include "chat/presentation/messages/message.hpp"
#include "chat/session_messages/origin.hpp"

#include <string>
#include <string_view>

namespace tovalo::chat::presentation::messages {

// The title trimmed of white space, or "Untitled session" when nothing is left.
std::string session_title(std::string_view title);

// A message received from another session, without a link: the outbox shows a
// queued message from another session the way the timeline shows it, before
// the message has a place on the timeline to link to.
ChatPresentationMessage received_session_message(const session_messages::ChatSessionPeer& sender);

} // namespace tovalo::chat::presentation::messages
