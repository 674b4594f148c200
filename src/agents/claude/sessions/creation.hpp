// The Claude side of creating a session for a saved conversation: the
// session that has the conversation open already, and the binding of a newly
// inserted session to its conversation (or to a fresh native id).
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

namespace tovalo::agents::claude::sessions {

// The owning session when it works in exactly this project directory; CONFLICT
// "This Claude conversation is already open in session '{}'." (its name) when
// it works elsewhere; none without an owner.
platform::async::Task<Result<std::optional<tovalo::runtime::Session>>> existing_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::string conversation_id, std::string project_directory);

// A conversation is inspected for this workspace and names the session; the
// session is bound to it (a fresh UUID without one), then reconciled.
platform::async::Task<Result<void>> initialize_new_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                           tovalo::runtime::Session session,
                                                           std::optional<std::string> conversation_id);

} // namespace tovalo::agents::claude::sessions
