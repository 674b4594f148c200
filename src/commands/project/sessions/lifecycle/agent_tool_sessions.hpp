// The session lifecycle as the agents' session tool calls it: create a
// session from a request, rename one, delete one with its app data. The
// program's lifecycle commands answer unless a test installs scripted ones.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::sessions {

class AgentToolSessionLifecycle {
public:
    virtual ~AgentToolSessionLifecycle();
    // The created session: a new id, the workspace pair checked, its chat
    // settings settled and "session-created" emitted.
    virtual platform::async::Task<Result<runtime::Session>> create_session_for_agent_tool(
        std::shared_ptr<platform::shell::AppHandle> app, runtime::CreateSessionRequest request) = 0;
    // Only the name changes, stored as given; NOT_FOUND_ERROR "Session not
    // found: {}" for an unknown id.
    virtual platform::async::Task<Result<void>> rename_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       std::string session_id, std::string name) = 0;
    // The session and its app data removed and "session-deleted" emitted;
    // NOT_FOUND_ERROR "Session not found: {}" for an unknown id.
    virtual platform::async::Task<Result<void>> delete_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       std::string session_id) = 0;
};

// The installed lifecycle, else the program's own commands.
std::shared_ptr<AgentToolSessionLifecycle> agent_tool_session_lifecycle();

// Null puts the program's commands back; answers the one replaced.
std::shared_ptr<AgentToolSessionLifecycle> install_agent_tool_session_lifecycle(
    std::shared_ptr<AgentToolSessionLifecycle> lifecycle);

} // namespace tovalo::commands::project::sessions
