// The set-up hook, called by the shell once the main window exists: the
// critical phase, the window colour, the language and the background
// preferences are finished before it returns; the deferred phase, the
// listeners and the reveal fallback are only started.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/shell/shell.hpp"
#include "utils/statics/process_statics.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::setup_handlers {

inline constexpr std::chrono::seconds kCriticalPhaseLimit{60};
inline constexpr std::chrono::seconds kBackgroundPreferencesLimit{3};

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

// What the hook starts or blocks on; unset members use the program's own.
struct SetupSteps {
    platform::async::Runtime* runtime = nullptr;
    std::chrono::milliseconds critical_limit = kCriticalPhaseLimit;
    std::chrono::milliseconds preferences_limit = kBackgroundPreferencesLimit;
    // Ends the process (app::fatal_exit). When it returns (tests), the hook
    // returns the message as its error.
    std::function<void(std::string_view message)> fatal;
    std::function<platform::async::Task<Result<void>>(AppPtr)> critical_phase;
    std::function<platform::async::Task<utils::statics::BgPrefs>(std::shared_ptr<db_utils::SettingsRepository>)>
        load_preferences;
    std::function<void(AppPtr)> outbox_startup_sweep;
    std::function<void(AppPtr)> deferred_phase;
    // The device link start after sign-in and the two application listeners.
    std::function<void(AppPtr)> start_listeners;
    std::function<void(AppPtr)> start_attempt_cleanup;
};

Result<void> setup_app(const std::shared_ptr<platform::shell::Shell>& shell);
Result<void> setup_app_with(const std::shared_ptr<platform::shell::Shell>& shell, SetupSteps steps);

// The five preferences, each true only for the stored text "true"; a failed
// read is false. Reads one key after another on the blocking pool.
platform::async::Task<utils::statics::BgPrefs> load_background_preferences(
    std::shared_ptr<db_utils::SettingsRepository> settings, platform::async::Runtime* runtime = nullptr);

} // namespace tovalo::setup_handlers
