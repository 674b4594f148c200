// The background preferences: how the desktop behaves outside its window. One
// settings row per field; booleans read true only for the exact text "true";
// the agent notification policy is "frequent" only for that word (trimmed),
// else "important". Five of them are cached in BG_PREFS for the window-close
// handling; saving also switches the browser bridge and start at login.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::settings {

inline constexpr std::string_view kBackgroundRunEnabledKey = "background_run_enabled";
inline constexpr std::string_view kStartWithSystemKey = "start_with_system";
inline constexpr std::string_view kShowNotificationsKey = "show_notifications";
inline constexpr std::string_view kAgentNotificationPolicyKey = "agent_notification_policy";
inline constexpr std::string_view kMinimizeToTrayOnCloseKey = "minimize_to_tray_on_close";
inline constexpr std::string_view kLaunchMinimizedKey = "launch_minimized";
inline constexpr std::string_view kBrowserBridgeEnabledKey = "browser_bridge_enabled";

struct BackgroundPrefs {
    bool background_run_enabled = false;
    bool start_with_system = false;
    bool show_notifications = false;
    std::string agent_notification_policy = "important";
    bool minimize_to_tray_on_close = false;
    bool launch_minimized = false;
    bool browser_bridge_enabled = false;

    bool operator==(const BackgroundPrefs&) const = default;
};

std::string default_agent_notification_policy();
// "frequent" when the trimmed text is exactly that, else "important".
std::string normal_agent_notification_policy(std::string_view text);

// An object by key (the five booleans required, the policy defaulting to
// "important" and the bridge switch to false) or an array of six or seven
// values in field order.
Result<BackgroundPrefs> read_background_prefs(const nlohmann::json& value);
// Compact, fields in declared order.
std::string to_json_text(const BackgroundPrefs& prefs);

// Blocking. True only for a stored exact "true"; a failed read is false.
bool read_bool_setting(const db_utils::SettingsRepository& settings, std::string_view key);
// Blocking. The failure as the error's display text.
std::expected<void, std::string> write_bool_setting(const db_utils::SettingsRepository& settings,
                                                    std::string_view key, bool value);
// Blocking. Every row, in field order; never fails.
BackgroundPrefs read_background_preferences(const db_utils::SettingsRepository& settings);
// Blocking. The seven rows in field order, stopping at the first failure.
std::expected<void, std::string> write_background_preferences(const db_utils::SettingsRepository& settings,
                                                              const BackgroundPrefs& prefs);

// Copies the five cached flags into BG_PREFS once start-up has filled it.
void update_background_preferences_cache(const BackgroundPrefs& prefs);
// Start at login through the shell's service; a failure is ignored.
void sync_autostart(const platform::shell::AppHandle& app, bool enabled);

// Saves `prefs`: the bridge switched first, then the rows, then the cache and
// start at login. The failure is the text the page receives.
platform::async::Task<std::expected<void, std::string>> set_background_prefs(
    std::shared_ptr<platform::shell::AppHandle> app, BackgroundPrefs prefs);

void register_background_prefs_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::settings
