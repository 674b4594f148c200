// The text in which a message from another session reaches the recipient's
// agent, and the reader that recognises it again in a user message of the
// history. The reader never fails: anything that is not exactly an envelope
// reads as no message.
#pragma once

#include "chat/session_messages/origin.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::chat::session_messages::envelope {

inline constexpr std::string_view kHeader = "Message from another Tovalo session.";
inline constexpr std::string_view kInstruction =
    "Answer this message in one of three ways: do it, ask one question, or object with the reason.";
inline constexpr std::string_view kOpeningTag = "<session_message";
inline constexpr std::string_view kClosingTag = "</session_message>";
inline constexpr std::string_view kSessionMessageOperationPrefix = "session-message-";

struct IncomingSessionMessage {
    ChatSessionPeer sender;
    std::string message;  // exactly as it lies between the tags

    bool operator==(const IncomingSessionMessage&) const = default;
};

// Of the origin only the sender (id, title, agent) is written; the message is
// trimmed, not escaped.
std::string envelope(const SessionMessageOrigin& origin, std::string_view message);

// Control characters (U+0000-U+001F, U+007F-U+009F) become blanks, then
// `&`, `"`, `<` and `>` their entities, so the value holds no quote, angle
// bracket or line break.
std::string escape(std::string_view value);

// `prefix` is a blank, the attribute name, "=" and the opening quote. The
// unescaped value and the text after its closing quote; none when the text
// does not begin with the prefix or no closing quote follows.
std::optional<std::pair<std::string, std::string_view>> attribute(std::string_view text, std::string_view prefix);

// With an operation id, only one of a session message ("session-message-...")
// is taken; without one the test is skipped.
std::optional<IncomingSessionMessage> incoming_session_message(const std::optional<std::string>& operation_id,
                                                               std::string_view text);

} // namespace tovalo::chat::session_messages::envelope
