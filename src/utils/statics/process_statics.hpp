// The process-wide statics: the binary-extension set, the cached background
// preferences and the shared file lock manager. Each is filled at most once;
// the background preferences are then updated in place under a reader-writer lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace tovalo::utils::locking {
class FileLockManager;
}

namespace tovalo::utils::statics {

// BINARY_EXTENSIONS: 52 extensions, lower case, without the dot; built on first use.
const std::unordered_set<std::string>& binary_extensions();

// The five background preferences, in the order of their settings keys.
struct BgPrefs {
    bool background_run_enabled = false;
    bool minimize_to_tray_on_close = false;
    bool start_with_system = false;
    bool launch_minimized = false;
    bool show_notifications = false;
    bool operator==(const BgPrefs&) const = default;
};

// BG_PREFS. init fills the cell unless it is filled already (returns whether it
// filled it); update overwrites all five flags once filled and does nothing before.
bool bg_prefs_init(const BgPrefs& prefs);
void bg_prefs_update(const BgPrefs& prefs);
std::optional<BgPrefs> bg_prefs_get();

// FILE_LOCK_MANAGER: set once; a second set stops the program with
// "Failed to set FILE_LOCK_MANAGER".
void set_file_lock_manager(std::shared_ptr<utils::locking::FileLockManager> manager);
std::shared_ptr<utils::locking::FileLockManager> file_lock_manager();

#ifdef TOVALO_TEST_SEAMS
// For tests only: empty the cells so that each test starts as at launch.
void reset_bg_prefs_for_tests();
void reset_file_lock_manager_for_tests();
#endif

} // namespace tovalo::utils::statics
