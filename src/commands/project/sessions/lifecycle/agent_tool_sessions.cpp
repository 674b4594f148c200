#include "commands/project/sessions/lifecycle/agent_tool_sessions.hpp"

#include "commands/project/sessions/lifecycle/agent_tool_sessions_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::commands::project::sessions {

AgentToolSessionLifecycle::~AgentToolSessionLifecycle() = default;

namespace {

using Slot = utils::seams::ProcessSlot<AgentToolSessionLifecycle, PlaceholderAgentToolSessionLifecycle>;

Slot& lifecycle_slot() {
    static Slot slot;
    return slot;
}

} // namespace

platform::async::Task<Result<runtime::Session>> create_session_for_agent_tool(
    std::shared_ptr<platform::shell::AppHandle> app, runtime::CreateSessionRequest request) {
    auto lifecycle = lifecycle_slot().current();
    co_return co_await lifecycle->create_session_for_agent_tool(std::move(app), std::move(request));
}

platform::async::Task<Result<void>> rename_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::string session_id, std::string name) {
    auto lifecycle = lifecycle_slot().current();
    co_return co_await lifecycle->rename_session_command(std::move(app), std::move(session_id), std::move(name));
}

platform::async::Task<Result<void>> delete_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::string session_id) {
    auto lifecycle = lifecycle_slot().current();
    co_return co_await lifecycle->delete_session_command(std::move(app), std::move(session_id));
}

std::shared_ptr<AgentToolSessionLifecycle> install_agent_tool_session_lifecycle(
    std::shared_ptr<AgentToolSessionLifecycle> lifecycle) {
    return lifecycle_slot().install(std::move(lifecycle));
}

} // namespace tovalo::commands::project::sessions
