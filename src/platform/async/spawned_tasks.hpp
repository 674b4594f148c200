// How many of the tasks started with spawn() on a runtime are still running,
// for tests: a test that saw a loop do its last step sees it end, where
// waiting a while could only show that it had not gone on yet.
#pragma once

#ifdef TOVALO_TEST_SEAMS
#include <cstddef>

namespace tovalo::platform::async {

class Runtime;

std::size_t spawned_tasks_running_for_tests(const Runtime& rt);

} // namespace tovalo::platform::async
#endif
