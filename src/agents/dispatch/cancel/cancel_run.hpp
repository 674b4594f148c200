// Stopping one run of a session on its agent (the Claude host run, or the
// Codex goal and turn). The agent dispatch registers its implementation in the
// application handle's shared state; until then a placeholder answers that it
// is not available yet. It may take several seconds: callers bound their wait.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::cancel {

inline constexpr std::string_view kRunCancellationUnavailable = "Run cancellation is not available yet.";

// The agent's flag, or the text of the step that failed.
using CancelRunOutcome = std::expected<bool, std::string>;

class RunCanceller {
public:
    virtual ~RunCanceller();
    virtual platform::async::Task<CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string session_id, std::string run_id) = 0;
};

// Through the registered canceller, else the placeholder.
platform::async::Task<CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string session_id, std::string run_id);

} // namespace tovalo::agents::dispatch::cancel
