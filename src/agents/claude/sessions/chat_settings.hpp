// The Claude side of a session's chat-settings reconciliation: the pair of a
// session bound to a saved Claude conversation is that conversation's model
// (with its default effort) while the catalog offers it, else the remembered
// Claude pair or the catalog's default. Everything that waits on the host
// runs before the chat-settings authority is taken.
#pragma once

#include "chat/chat_settings/reconciliation.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude::sessions {

// The model of the session's bound conversation as the host reports it; a
// conversation the host does not know (NOT_FOUND_ERROR) has none. A session
// without a binding fails with "This is not a Claude session.".
platform::async::Task<Result<std::optional<std::string>>> conversation_chat_model(
    std::shared_ptr<platform::shell::AppHandle> app, tovalo::runtime::Session session);

// Chooses and stores the pair of a session whose model or effort is still
// missing, and answers the session as stored with the authority held.
platform::async::Task<Result<commands::project::sessions::workspace::chat_settings::reconciliation::SessionWithAuthority>>
initialize_session_chat_settings(std::shared_ptr<platform::shell::AppHandle> app, tovalo::runtime::Session session);

} // namespace tovalo::agents::claude::sessions
