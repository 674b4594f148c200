// The agent-neutral entry of a session's chat-settings reconciliation: the
// session goes to its agent's catalog (the Codex app-server's model list, or
// the Claude catalog), and comes back stored, with the authority held.
#pragma once

#include "chat/chat_settings/reconciliation.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::selection {

// Routed by the session's stored agent; the caller must not hold the authority.
platform::async::Task<Result<commands::project::sessions::workspace::chat_settings::reconciliation::SessionWithAuthority>>
reconcile_session_chat_settings(std::shared_ptr<platform::shell::AppHandle> app, runtime::Session session);

} // namespace tovalo::agents::dispatch::selection
