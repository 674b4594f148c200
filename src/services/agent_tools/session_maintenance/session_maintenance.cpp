#include "services/agent_tools/session_maintenance/session_maintenance.hpp"

#include "db_utils/session_repository.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::services::agent_tools::session_maintenance {

std::shared_ptr<db_utils::SessionRepository> session_repo(const platform::shell::AppHandle& app) {
    return app.try_state<db_utils::SessionRepository>();
}

} // namespace tovalo::services::agent_tools::session_maintenance
