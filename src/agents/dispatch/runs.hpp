// What the chat runs need of the agent dispatch about a session's runs:
// whether the session's agent can start child agent threads (a Codex session
// can, a Claude session cannot). The agent dispatch registers its
// SessionChildThreads with the application handle; until it is built, the
// placeholder answers that no session has child threads.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::runs {

class SessionChildThreads {
public:
    virtual ~SessionChildThreads() = default;
    // Loads the session; an error when it cannot be loaded.
    virtual platform::async::Task<Result<bool>> session_has_child_threads(std::string app_session_id) = 0;
};

platform::async::Task<Result<bool>> session_has_child_threads(std::shared_ptr<platform::shell::AppHandle> app,
                                                              std::string app_session_id);

} // namespace tovalo::agents::dispatch::runs
