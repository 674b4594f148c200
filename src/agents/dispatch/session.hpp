// The session a routed operation serves: the base session of any id (a
// scoped "::skills-agent" id is served by its base session's agent and rows).
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch {

inline constexpr std::string_view kChatSessionMissing = "The chat session does not exist.";

// The base session's row through the registered SessionRepository, read on the
// blocking pool. No row: VALIDATION_ERROR kChatSessionMissing; a repository
// failure is returned as it is.
platform::async::Task<Result<runtime::Session>> session(std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::string session_id);

// What a routed operation answers for an agent value outside ChatAgent's two.
// The repository reads no other text, so a switch over the agent reaches this
// only through a corrupt value; it is never routed to either agent.
AppError unknown_session_agent();

} // namespace tovalo::agents::dispatch
