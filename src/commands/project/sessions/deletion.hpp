// Deleting a session and everything stored for it: its rows in one
// transaction, then the caches other subsystems keep per session, then its
// command output files.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::commands::project::sessions {

// Under the session's restart-history mutation lock and the active-session
// write permit (in that order) the rows go in one transaction; after both are
// released the outbox cache, the video analysis entries and the ledger
// fallback are cleared, and the command output files removed in path order,
// best effort. Does not look at runs, and succeeds for an unknown id. On a
// failure nothing in memory and no file is touched.
platform::async::Task<Result<void>> delete_session_storage(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::shared_ptr<db_utils::SettingsRepository> settings,
                                                           std::string session_id);

// NOT_FOUND_ERROR "Session not found: {}" for an unknown id, else the
// deletion, then "session-deleted" (a failed publish is only logged).
platform::async::Task<Result<void>> delete_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::string session_id);

} // namespace tovalo::commands::project::sessions
