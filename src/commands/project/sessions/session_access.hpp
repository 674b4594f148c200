// The first step of every session-changing operation: one session by id, an
// absent row being NOT_FOUND_ERROR "Session not found: {}". The read commands
// use the repository directly and answer an unknown id without an error.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <string>

namespace tovalo::db_utils {
class SessionRepository;
}

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::sessions::session_access {

// The repository that start-up registered; INTERNAL_ERROR "The session
// repository is not initialized." before that.
Result<std::shared_ptr<db_utils::SessionRepository>> registered_sessions(const platform::shell::AppHandle& app);

// SessionRepository::require_session on the blocking pool; the repository's
// errors unchanged. Takes no lock.
platform::async::Task<Result<runtime::Session>> require_session(std::shared_ptr<db_utils::SessionRepository> sessions,
                                                                std::string session_id);

} // namespace tovalo::commands::project::sessions::session_access
