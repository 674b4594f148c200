// The settings repository that start-up registered with the shell, for
// commands and start-up steps that find it there.
#pragma once

#include "error/app_error.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::db_utils {

class SettingsRepository;

// database_not_ready() before start-up registered it.
Result<std::shared_ptr<SettingsRepository>> registered_settings(const platform::shell::AppHandle& app);

// DATABASE_ERROR "The desktop database is not ready.": the one answer of every
// caller that needs the desktop database (its pool or a repository over it)
// before start-up registered it.
AppError database_not_ready();

} // namespace tovalo::db_utils
