/*
 * Gives the session commands their repository, looked up in the application handle's state, and
 * loads a session by id on the blocking pool.
 */
#include "commands/project/sessions/session_access.hpp"

#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::commands::project::sessions::session_access {

// The shared pointer returned keeps the repository alive on its own, so it can be moved into work
// that outlives this call.
Result<std::shared_ptr<db_utils::SessionRepository>> registered_sessions(const platform::shell::AppHandle& app) {
    auto sessions = app.try_state<db_utils::SessionRepository>();
    if (!sessions) return Err(AppError::internal_error("The session repository is not initialized."));
    return sessions;
}

// A plain function, not a coroutine: the lambda lives in spawn_blocking's frame.
platform::async::Task<Result<runtime::Session>> require_session(std::shared_ptr<db_utils::SessionRepository> sessions,
                                                                std::string session_id) {
    // The id is captured as an owned string, since the worker may read it after the caller's
    // argument is gone.
    return platform::async::spawn_blocking([sessions = std::move(sessions), session_id = std::move(session_id)] {
        return sessions->require_session(session_id);
    });
}

} // namespace tovalo::commands::project::sessions::session_access
