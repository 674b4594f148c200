// The Codex side of creating a session for a thread that already exists: the
// session of the same project that has the thread open already, and the
// attachment of the thread to a newly inserted session.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::session::attachment {

// The session that the active profile's available link of the thread names,
// re-attached and read again, when it works in the same project directory and
// root. VALIDATION_ERROR without a selected profile ("Select an Tovalo Codex
// profile before attaching a thread.") or when the session is in another
// project or root ("Codex session '{}' is already attached to session '{}' in
// project '{}'" / "... owned by project root '{}'"). A link whose session is
// gone is removed under the session's restart-history lock and gives none.
platform::async::Task<Result<std::optional<tovalo::runtime::Session>>> existing_session_for_attachment(
    std::shared_ptr<platform::shell::AppHandle> app, std::string thread_id, std::string project_root_directory,
    std::string project_directory);

// Attaches the thread again and answers the session as stored then.
platform::async::Task<Result<tovalo::runtime::Session>> session_attached_to_thread(
    std::shared_ptr<platform::shell::AppHandle> app, tovalo::runtime::Session session, std::string thread_id);

// With a thread: the attachment (which links, names and reconciles); without
// one: the chat settings reconciliation.
platform::async::Task<Result<void>> initialize_new_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                           tovalo::runtime::Session session,
                                                           std::optional<std::string> thread_id);

} // namespace tovalo::agents::codex::session::attachment
