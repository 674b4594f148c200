// What the services' own stops for the exit cannot say: that the program is
// leaving before they have been stopped. Each service the deferred start-up
// phase sets going (the browser bridge, the Codex app-servers, the backup
// loop, the device link) refuses every start once the shutdown has stopped
// it for the exit, whoever asks, and a start under way ends before that stop
// and is stopped by it. The gate closes earlier: at once when a termination
// is asked for (the exit is then certain, though the page's save is still
// awaited), else when the shutdown begins to stop the services; from then on
// the deferred phase starts nothing more. Process-wide: one program, one exit.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <functional>
#include <string>

namespace tovalo::app_setup {

using ServiceStep = std::function<platform::async::Task<void>()>;

// Runs `start` unless the program is leaving (then logs that `what` was
// skipped and returns false).
platform::async::Task<bool> start_through_gate(std::string what, ServiceStep start);

// No start through the gate begins from now on. Never undone.
void close_service_start_gate();

bool service_start_gate_closed();

#ifdef TOVALO_TEST_SEAMS
// Open again, as at launch.
void reset_service_start_gate_for_tests();
#endif

} // namespace tovalo::app_setup
