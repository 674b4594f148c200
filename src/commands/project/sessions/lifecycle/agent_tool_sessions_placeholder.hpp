// Stands in for the session lifecycle commands until they are built.
#pragma once

#include "commands/project/sessions/lifecycle/agent_tool_sessions.hpp"

namespace tovalo::commands::project::sessions {

// Implements each operation of the lifecycle interface with a fixed answer, so that code written
// against the interface can already link and run. It declares no state of its own, and
// install_agent_tool_session_lifecycle accepts an instance like any other implementation.
class PlaceholderAgentToolSessionLifecycle final : public AgentToolSessionLifecycle {
public:
    platform::async::Task<Result<runtime::Session>> create_session_for_agent_tool(
        std::shared_ptr<platform::shell::AppHandle> app, runtime::CreateSessionRequest request) override;
    platform::async::Task<Result<void>> rename_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string session_id, std::string name) override;
    platform::async::Task<Result<void>> delete_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string session_id) override;
};

} // namespace tovalo::commands::project::sessions
