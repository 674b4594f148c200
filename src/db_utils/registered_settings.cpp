/*
 * Looks up the settings repository in the shell's state and turns its absence into the shared
 * not-ready error, so a successful Result never holds a null pointer.
 */
#include "db_utils/registered_settings.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::db_utils {

AppError database_not_ready() { return AppError::database_error("The desktop database is not ready."); }

Result<std::shared_ptr<SettingsRepository>> registered_settings(const platform::shell::AppHandle& app) {
    auto settings = app.try_state<SettingsRepository>();
    if (!settings) return Err(database_not_ready());
    return settings;
}

} // namespace tovalo::db_utils
