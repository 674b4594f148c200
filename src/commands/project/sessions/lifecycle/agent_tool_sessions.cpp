/*
 * Connects the agents' session tool to the real session commands through one replaceable object.
 * Callers fetch the current lifecycle and call it; the default implementation forwards each call
 * to the matching command and hands its result back unchanged. Fetching and installing go through
 * the same slot, so an installed replacement is what later fetches see.
 */
#include "commands/project/sessions/lifecycle/agent_tool_sessions.hpp"

#include "commands/project/sessions/deletion.hpp"
#include "commands/project/sessions/field_updates.hpp"
#include "commands/project/sessions/lifecycle/create_session.hpp"
#include "platform/async/runtime.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::commands::project::sessions {

AgentToolSessionLifecycle::~AgentToolSessionLifecycle() = default;

namespace {

class DesktopSessionLifecycle final : public AgentToolSessionLifecycle {
public:
    platform::async::Task<Result<runtime::Session>> create_session_for_agent_tool(
        std::shared_ptr<platform::shell::AppHandle> app, runtime::CreateSessionRequest request) override {
        co_return co_await lifecycle::create_session_for_agent_tool(std::move(app), std::move(request));
    }
    platform::async::Task<Result<void>> rename_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string session_id, std::string name) override {
        // The namespace qualifier matters: the bare name would find this member function first,
        // and the call would recurse without end.
        co_return co_await sessions::rename_session_command(std::move(app), std::move(session_id), std::move(name));
    }
    platform::async::Task<Result<void>> delete_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string session_id) override {
        co_return co_await sessions::delete_session_command(std::move(app), std::move(session_id));
    }
};

using Slot = utils::seams::ProcessSlot<AgentToolSessionLifecycle, DesktopSessionLifecycle>;

Slot& lifecycle_slot() {
    // Built on the first call, which C++ makes thread-safe, and shared from then on by the
    // fetching and the installing function.
    static Slot slot;
    return slot;
}

} // namespace

std::shared_ptr<AgentToolSessionLifecycle> agent_tool_session_lifecycle() { return lifecycle_slot().current(); }

std::shared_ptr<AgentToolSessionLifecycle> install_agent_tool_session_lifecycle(
    std::shared_ptr<AgentToolSessionLifecycle> lifecycle) {
    return lifecycle_slot().install(std::move(lifecycle));
}

} // namespace tovalo::commands::project::sessions
