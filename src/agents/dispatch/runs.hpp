// What the chat runs need of the agent dispatch about a session's runs:
// whether the session's agent can start child agent threads (a Codex session
// can, a Claude session cannot), and the thread of a running Codex run.
// Tests may register scripted SessionChildThreads in shared state; without
// one the stored session's agent answers.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// True for a Codex session (with or without child threads yet), false for a
// Claude one; the session lookup's error unchanged.
platform::async::Task<Result<bool>> session_has_child_threads(std::shared_ptr<platform::shell::AppHandle> app,
                                                              std::string app_session_id);

// The thread of the session's active Codex app-server turn when that turn's
// run id is `run_id` byte for byte; none otherwise. Live Claude runs are never
// asked. No wait, no failure.
std::optional<std::string> agent_turn_thread_id(std::string_view session_id, std::string_view run_id);

} // namespace tovalo::agents::dispatch::runs
