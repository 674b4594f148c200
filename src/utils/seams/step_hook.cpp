/*
 * In the test build, keeps one process-wide hook that a scoped object installs and clears and that
 * reached_step calls. Every access to the slot is made under its mutex.
 */
#include "utils/seams/step_hook.hpp"

#ifdef TOVALO_TEST_SEAMS

#include <memory>
#include <mutex>
#include <utility>

namespace tovalo::utils::seams {

namespace {

struct StepHookSlot {
    std::mutex mutex;
    std::shared_ptr<std::function<void(std::string_view)>> hook;
};

StepHookSlot& step_hook_slot() {
    // Never deleted, so a step reached during static destruction still finds a live mutex.
    static auto* slot = new StepHookSlot();
    return *slot;
}

} // namespace

void reached_step(std::string_view step) {
    std::shared_ptr<std::function<void(std::string_view)>> hook;
    {
        auto& slot = step_hook_slot();
        std::lock_guard lock(slot.mutex);
        hook = slot.hook;
    }
    // Runs on a shared copy after the lock is released: the hook may itself reach a step without
    // deadlock, and it stays alive if its scope ends meanwhile.
    if (hook) (*hook)(step);
}

ScopedStepHookForTests::ScopedStepHookForTests(std::function<void(std::string_view)> hook) {
    auto& slot = step_hook_slot();
    std::lock_guard lock(slot.mutex);
    slot.hook = std::make_shared<std::function<void(std::string_view)>>(std::move(hook));
}

ScopedStepHookForTests::~ScopedStepHookForTests() {
    auto& slot = step_hook_slot();
    std::lock_guard lock(slot.mutex);
    slot.hook.reset();
}

} // namespace tovalo::utils::seams

#endif
