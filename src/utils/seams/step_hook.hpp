// Named steps of long operations (the send chain of a queued message) at
// which a test can stop the process as a crash would, to prove what a restart
// makes of the state each step leaves behind. Only the test build calls a
// hook; elsewhere a step costs nothing.
#pragma once

#include <functional>
#include <string_view>

namespace tovalo::utils::seams {

#ifdef TOVALO_TEST_SEAMS
// Calls the installed hook, if any, with the step's name.
void reached_step(std::string_view step);

// Installs a hook for as long as it lives; the hook runs on the thread that
// reached the step and may end the process there.
class ScopedStepHookForTests {
public:
    explicit ScopedStepHookForTests(std::function<void(std::string_view)> hook);
    ~ScopedStepHookForTests();
    ScopedStepHookForTests(const ScopedStepHookForTests&) = delete;
    ScopedStepHookForTests& operator=(const ScopedStepHookForTests&) = delete;
};
#else
inline void reached_step(std::string_view) {}
#endif

} // namespace tovalo::utils::seams
