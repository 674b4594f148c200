/*
 * Puts one file lock manager into the app state and into the process statics, doing nothing when
 * the app state already holds one.
 */
#include "app_setup/file_management.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/locking/manager.hpp"
#include "utils/statics/process_statics.hpp"

namespace tovalo::app_setup::file_management {

bool initialize_file_lock_manager(platform::shell::AppHandle& app) {
    if (app.try_state<utils::locking::FileLockManager>()) return false;
    auto manager = utils::locking::FileLockManager::create();
    // A refused registration returns before the static is set, so the static never receives a
    // manager that the app state turned down.
    if (!app.manage<utils::locking::FileLockManager>(manager)) return false;
    utils::statics::set_file_lock_manager(std::move(manager));
    LOG_INFO("app::app_setup::file_management", "File lock manager initialized and registered in app state");
    return true;
}

} // namespace tovalo::app_setup::file_management
