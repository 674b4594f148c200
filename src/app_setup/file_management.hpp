// The one FileLockManager of the process: shared state of the shell and
// FILE_LOCK_MANAGER hold the same instance.
#pragma once

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::app_setup::file_management {

// Creates, registers and publishes the manager unless one is registered;
// true when it did. FILE_LOCK_MANAGER already holding another manager stops
// the program ("Failed to set FILE_LOCK_MANAGER").
bool initialize_file_lock_manager(platform::shell::AppHandle& app);

} // namespace tovalo::app_setup::file_management
