// Stopping one run of one session from the interface: the run's cancellation
// is started or joined and its outcome awaited within the cancellation's bound.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::entrypoints::handlers::control {

inline constexpr std::string_view kAbortIdsBlank = "appSessionId and runId must be non-blank";

// Whether the agent stopped the run, or the text the interface shows.
platform::async::Task<std::expected<bool, std::string>> abort_run(std::shared_ptr<platform::shell::AppHandle> app,
                                                                  std::string app_session_id, std::string run_id);

} // namespace tovalo::chat::entrypoints::handlers::control
