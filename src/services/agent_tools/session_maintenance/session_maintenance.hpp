// What the agents' session tools share with the session commands: the one
// SessionRepository of the application.
#pragma once

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SessionRepository;
}

namespace tovalo::services::agent_tools::session_maintenance {

// The repository registered in the application state at start-up; null
// before the database is wired.
std::shared_ptr<db_utils::SessionRepository> session_repo(const platform::shell::AppHandle& app);

} // namespace tovalo::services::agent_tools::session_maintenance
