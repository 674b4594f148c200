// The gate between the services started after the window shows (the deferred
// start-up phase and what it sets going: the browser bridge, the Codex
// warm-up, the backup schedule, the API clients, the device link) and the
// shutdown that stops the runtime services. Once the shutdown has closed it,
// no start begins; a start already under way is waited for (bounded), so that
// the shutdown then stops what it started, and one that outlasts the wait
// stops its service itself when it ends. Process-wide: one program, one exit.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace tovalo::app_setup {

// How long the shutdown waits for a start under way before it stops the services anyway.
inline constexpr std::chrono::seconds kServiceStartWaitLimit{2};

using ServiceStep = std::function<platform::async::Task<void>()>;

// Runs `start` unless the program is leaving (then logs that `what` was
// skipped and returns false). When the start ended after the shutdown had
// given up waiting for it, `stop_if_late` (if any) undoes it.
platform::async::Task<bool> start_through_gate(std::string what, ServiceStep start, ServiceStep stop_if_late = {});

// The shutdown's side: no start begins from now on; waits at most `bound` for
// those under way. A second call returns at once.
platform::async::Task<void> close_service_start_gate(platform::async::Duration bound);

bool service_start_gate_closed();

#ifdef TOVALO_TEST_SEAMS
// The shutdown is waiting for a start under way.
bool service_start_gate_waiting_for_tests();
// Open again, as at launch.
void reset_service_start_gate_for_tests();
#endif

} // namespace tovalo::app_setup
