// The deferred start-up phase's steps start through this gate: once the
// program is leaving (runtime/program_leaving.hpp: at once when a termination
// is asked for, though the page's save is still awaited, else when the
// shutdown begins to stop the services), the phase starts nothing more. A
// step under way when the program begins to leave goes on; the service it
// starts refuses the start itself, or is stopped by its own stop for the exit.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <functional>
#include <string>

namespace tovalo::app_setup {

using ServiceStep = std::function<platform::async::Task<void>()>;

// Runs `start` unless the program is leaving (then logs that `what` was
// skipped and returns false).
platform::async::Task<bool> start_through_gate(std::string what, ServiceStep start);

} // namespace tovalo::app_setup
