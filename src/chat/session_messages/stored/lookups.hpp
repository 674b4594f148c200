// Point lookups in the stored messages between sessions that resolve the
// anchors of session-message rows: a sent-message anchor (a call id, opened in
// the recipient session) and a received-message anchor (an operation id,
// opened in the sender session). Both resolve the session to its base session.
#pragma once

#include "error/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::session_messages::stored {

// The sender's call id of one message; a message from the session's main
// thread (no thread id) matches only rows without a sender thread.
Result<std::optional<std::string>> sender_call(const platform::shell::AppHandle& app,
                                               std::string_view sender_session_id, std::string_view operation_id,
                                               const std::optional<std::string>& sender_thread_id);

// The operation id of the message the recipient received from that call.
Result<std::optional<std::string>> recipient_operation(const platform::shell::AppHandle& app,
                                                       std::string_view recipient_session_id,
                                                       std::string_view sender_call_id);

} // namespace tovalo::chat::session_messages::stored
