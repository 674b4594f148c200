// Stopping one run of a session on its agent, the live registries deciding
// which: the session's live Claude run first, else the session's active chat
// run with its Codex goal and turn. The run keeps its authority until it is
// proven stopped. It may take long (a Claude run is waited for until it ends,
// a Codex goal pause is retried until it settles): callers bound their wait.
// Tests may register a scripted RunCanceller in shared state.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::cancel {

// True: stopped, or nothing was left to cancel; false: a different Claude run
// is live in the session (nothing done); or the text of the step that failed,
// the run then continuing as the session's active run.
using CancelRunOutcome = std::expected<bool, std::string>;

class RunCanceller {
public:
    virtual ~RunCanceller();
    virtual platform::async::Task<CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string session_id, std::string run_id) = 0;
};

// Through the registered canceller, else the live registries. `app` holds the
// Codex app-server registry.
platform::async::Task<CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string session_id, std::string run_id);

} // namespace tovalo::agents::dispatch::cancel
