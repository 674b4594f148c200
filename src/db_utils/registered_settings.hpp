// The settings repository that start-up registered with the shell, for
// commands and start-up steps that find it there.
#pragma once

#include "error/app_error.hpp"

#include <memory>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::db_utils {

class SettingsRepository;

inline constexpr std::string_view kSettingsNotReady = "The desktop database is not ready.";

// DATABASE_ERROR "The desktop database is not ready." before start-up registered it.
Result<std::shared_ptr<SettingsRepository>> registered_settings(const platform::shell::AppHandle& app);

} // namespace tovalo::db_utils
