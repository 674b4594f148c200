/*
 * Answers each lifecycle call with a not-implemented error whose text names the operation, without
 * touching the application handle or the other arguments.
 */
#include "commands/project/sessions/lifecycle/agent_tool_sessions_placeholder.hpp"

#include "platform/async/runtime.hpp"

namespace tovalo::commands::project::sessions {

platform::async::Task<Result<runtime::Session>> PlaceholderAgentToolSessionLifecycle::create_session_for_agent_tool(
    std::shared_ptr<platform::shell::AppHandle>, runtime::CreateSessionRequest) {
    // Using co_return makes this a coroutine, so the error arrives through the awaited task, just
    // as a failure of a real command would.
    co_return Err(AppError::not_implemented("Session creation is not available yet."));
}

platform::async::Task<Result<void>> PlaceholderAgentToolSessionLifecycle::rename_session_command(
    std::shared_ptr<platform::shell::AppHandle>, std::string, std::string) {
    co_return Err(AppError::not_implemented("Session renaming is not available yet."));
}

platform::async::Task<Result<void>> PlaceholderAgentToolSessionLifecycle::delete_session_command(
    std::shared_ptr<platform::shell::AppHandle>, std::string) {
    co_return Err(AppError::not_implemented("Session deletion is not available yet."));
}

} // namespace tovalo::commands::project::sessions
