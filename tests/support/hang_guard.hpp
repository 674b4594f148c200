// How long a test waits for an event before it calls the wait hung.
#pragma once

#include <chrono>

namespace tovalo::testing {

// A wait for something the code under test signals (a task's end, an answer,
// a change it makes) returns as soon as that comes; this bound only turns a
// hang into a failure that names the wait. On a machine loaded far past its
// cores a sanitized test that takes ten seconds alone has taken minutes, so
// the bound is minutes too, and yet well inside a test entry's own time-out
// (300 s), so that a hang still reports which wait hung.
inline constexpr std::chrono::milliseconds kHangGuard{180'000};

} // namespace tovalo::testing
