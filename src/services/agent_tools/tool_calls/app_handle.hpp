// APP_HANDLE: the application handle given to the agent tools once at
// start-up. Until it is set, the tools that need it fail with the internal
// error "Tovalo app tools are not initialized yet.".
#pragma once

#include "error/app_error.hpp"

#include <memory>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::agent_tools {

inline constexpr std::string_view kToolsNotInitialized = "Tovalo app tools are not initialized yet.";

// Set once: a second store keeps the first and answers false.
bool remember_app_handle(std::shared_ptr<platform::shell::AppHandle> app);
// Null until set.
std::shared_ptr<platform::shell::AppHandle> app_handle();
// The handle, or INTERNAL_ERROR "Tovalo app tools are not initialized yet.".
Result<std::shared_ptr<platform::shell::AppHandle>> required_app_handle();
#ifdef TOVALO_TEST_SEAMS
// For tests only: empties the slot so that each test starts as at launch.
void reset_app_handle_for_tests();
#endif

} // namespace tovalo::services::agent_tools
