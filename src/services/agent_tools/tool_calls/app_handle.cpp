/*
 * Keeps the process-wide application handle in one mutex-guarded slot. Storing fills it only while
 * it is empty, and readers get their own shared pointer, so a handle in use outlives a later reset
 * of the slot.
 */
#include "services/agent_tools/tool_calls/app_handle.hpp"

#include "platform/shell/app_handle.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace tovalo::services::agent_tools {

namespace {

struct ToolsAppHandleSlot {
    std::mutex mutex;
    std::shared_ptr<platform::shell::AppHandle> handle;
};

// Built on first use, so it is ready even for a caller that runs during static initialisation.
ToolsAppHandleSlot& tools_app_handle_slot() {
    static ToolsAppHandleSlot slot;
    return slot;
}

} // namespace

bool remember_app_handle(std::shared_ptr<platform::shell::AppHandle> app) {
    auto& slot = tools_app_handle_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.handle) return false;
    slot.handle = std::move(app);
    return true;
}

std::shared_ptr<platform::shell::AppHandle> app_handle() {
    auto& slot = tools_app_handle_slot();
    std::lock_guard lock(slot.mutex);
    return slot.handle;
}

Result<std::shared_ptr<platform::shell::AppHandle>> required_app_handle() {
    // Works on the copy taken under the lock, so the check and the return see the same handle.
    auto app = app_handle();
    if (!app) return Err(AppError::internal_error(std::string(kToolsNotInitialized)));
    return app;
}

#ifdef TOVALO_TEST_SEAMS
void reset_app_handle_for_tests() {
    auto& slot = tools_app_handle_slot();
    std::lock_guard lock(slot.mutex);
    slot.handle.reset();
}
#endif

} // namespace tovalo::services::agent_tools
