#include "chat/presentation/messages/session_message_rows.hpp"

#include "utils/text/unicode.hpp"

namespace tovalo::chat::presentation::messages {

std::string session_title(std::string_view title) {
    const auto trimmed = utils::text::trim(title);
    return trimmed.empty() ? std::string("Untitled session") : std::string(trimmed);
}

ChatPresentationMessage received_session_message(const session_messages::ChatSessionPeer& sender) {
    ChatPresentationMessage message;
    message.direction = contracts::ChatMessageDirection::Received;
    message.kind = contracts::ChatInterAgentMessageKind::Message;
    message.from = session_title(sender.title);
    message.to = "This session";
    message.peer = ChatPresentationMessagePeer{ChatPresentationMessagePeerKind::Session, sender.agent};
    return message;
}

} // namespace tovalo::chat::presentation::messages
