/*
 * Reads, stores and applies the preferences for running in the background. Input from the
 * interface is parsed strictly and a bad member is refused, while stored settings are read
 * leniently and fall back to defaults. A change first switches the browser bridge runtime, then
 * writes the settings, and switches the bridge back if the write fails. The process-wide cache and
 * the autostart entry follow after a successful write.
 */
#include "commands/settings/background_prefs.hpp"

#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/services/autostart.hpp"
#include "services/browser/lifecycle/lifecycle.hpp"
#include "utils/statics/process_statics.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace tovalo::commands::settings {

namespace pj = platform::json;

namespace {

constexpr std::string_view kTypeName = "struct BackgroundPrefs";
// The order matters for the array form, where a member is known by its position. The one that may
// be left out has to stay last: six elements reach up to launchMinimized. A name inserted in the
// middle would shift those after it.
constexpr std::array<std::string_view, 7> kFields{"backgroundRunEnabled", "startWithSystem", "showNotifications",
                                                  "agentNotificationPolicy", "minimizeToTrayOnClose",
                                                  "launchMinimized", "browserBridgeEnabled"};
// The array form may leave out the bridge switch.
constexpr std::size_t kMinPositionalFields = 6;

using TextResult = std::expected<void, std::string>;

// Plain functions, not coroutine bodies: see the spawn_blocking pitfall in docs/architecture.md.
platform::async::Task<BackgroundPrefs> read_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings) {
    // There is no error layer in this task, because read_background_preferences turns failed reads
    // into defaults.
    return platform::async::spawn_blocking([settings = std::move(settings)] { return read_background_preferences(*settings); });
}

// Unlike read_bool_setting, this keeps a failed read, a missing row and a stored value apart.
// set_background_prefs needs the difference, since it must not take a failed read for a
// switched-off bridge.
platform::async::Task<Result<std::optional<bool>>> read_bridge_switch_on_pool(
    std::shared_ptr<db_utils::SettingsRepository> settings) {
    return platform::async::spawn_blocking(
        [settings = std::move(settings)] { return settings->get_bool_setting(kBrowserBridgeEnabledKey); });
}

platform::async::Task<TextResult> write_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                BackgroundPrefs prefs) {
    // The lambda owns its copy of the preferences and a share of the repository, so the writes do
    // not depend on the caller's variables.
    return platform::async::spawn_blocking([settings = std::move(settings), prefs = std::move(prefs)] {
        return write_background_preferences(*settings, prefs);
    });
}

platform::async::Task<ipc::IpcAnswer> get_background_prefs_command(ipc::CommandContext ctx) {
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto prefs = co_await read_on_pool(std::move(*settings));
    co_return ipc::IpcAnswer::resolved_raw(to_json_text(prefs));
}

platform::async::Task<ipc::IpcAnswer> set_background_prefs_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto value = CO_ARG_TRY(args.value("prefs"));
    auto prefs = read_background_prefs(value);
    // The reader knows the faulty member but not the argument it came in, so its detail is wrapped
    // into an error for "prefs".
    if (!prefs) co_return args.error_for("prefs", prefs.error().detail()).answer();
    auto saved = co_await set_background_prefs(ctx.shell, std::move(*prefs));
    if (!saved) co_return ipc::answer_string_error(saved.error());
    co_return ipc::answer_null();
}

// A missing member counts as false. One that is present must pass read_bool, so a value of the
// wrong type is not quietly taken as off.
Result<bool> read_optional_bool(const pj::ObjectReader& r, std::string_view key) {
    const pj::Json* member = r.find(key);
    if (!member) return false;
    return pj::read_bool(*member);
}

} // namespace

std::string default_agent_notification_policy() { return "important"; }

// Two values can come out. " frequent " is trimmed and kept as "frequent"; "Frequent", an empty
// text or an unknown word becomes "important", as the comparison is exact.
std::string normal_agent_notification_policy(std::string_view text) {
    return utils::text::trim(text) == "frequent" ? std::string("frequent") : default_agent_notification_policy();
}

// The first failing member ends the read, and its error is returned in place of a partly filled
// record. The policy and the bridge switch are the two members with a path for being absent.
Result<BackgroundPrefs> read_background_prefs(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open_record(value, kTypeName, kFields, kMinPositionalFields));
    BackgroundPrefs prefs;
    prefs.background_run_enabled = TRY(r.boolean("backgroundRunEnabled"));
    prefs.start_with_system = TRY(r.boolean("startWithSystem"));
    prefs.show_notifications = TRY(r.boolean("showNotifications"));
    // Without this member the struct's own default stays. The text is taken as it came;
    // write_background_preferences normalizes it before it is stored.
    if (const pj::Json* policy = r.find("agentNotificationPolicy")) {
        prefs.agent_notification_policy = TRY(pj::read_string(*policy));
    }
    prefs.minimize_to_tray_on_close = TRY(r.boolean("minimizeToTrayOnClose"));
    prefs.launch_minimized = TRY(r.boolean("launchMinimized"));
    prefs.browser_bridge_enabled = TRY(read_optional_bool(r, "browserBridgeEnabled"));
    return prefs;
}

// Uses the same names in the same order as kFields, so the output can be read back by
// read_background_prefs. Keep the two in step when a field is added.
std::string to_json_text(const BackgroundPrefs& prefs) {
    nlohmann::ordered_json out;
    out["backgroundRunEnabled"] = prefs.background_run_enabled;
    out["startWithSystem"] = prefs.start_with_system;
    out["showNotifications"] = prefs.show_notifications;
    out["agentNotificationPolicy"] = prefs.agent_notification_policy;
    out["minimizeToTrayOnClose"] = prefs.minimize_to_tray_on_close;
    out["launchMinimized"] = prefs.launch_minimized;
    out["browserBridgeEnabled"] = prefs.browser_bridge_enabled;
    return pj::dump(out);
}

bool read_bool_setting(const db_utils::SettingsRepository& settings, std::string_view key) {
    auto stored = settings.get_bool_setting(key);
    // Three layers: the read worked, a value is stored, and it is true. A database error or a
    // missing row therefore reads as off.
    return stored && *stored && **stored;
}

TextResult write_bool_setting(const db_utils::SettingsRepository& settings, std::string_view key, bool value) {
    // Stored as the words "true" and "false", the text form from which the bool reads above get
    // their value.
    auto written = settings.set_setting(key, value ? "true" : "false");
    if (!written) return std::unexpected(written.error().to_string());
    return {};
}

BackgroundPrefs read_background_preferences(const db_utils::SettingsRepository& settings) {
    BackgroundPrefs prefs;
    prefs.background_run_enabled = read_bool_setting(settings, kBackgroundRunEnabledKey);
    prefs.start_with_system = read_bool_setting(settings, kStartWithSystemKey);
    prefs.show_notifications = read_bool_setting(settings, kShowNotificationsKey);
    // A failed read or a missing row keeps the struct's default. Stored text is normalized again
    // here, so an unknown word in the database does not reach the interface.
    if (auto policy = settings.get_setting(kAgentNotificationPolicyKey); policy && *policy) {
        prefs.agent_notification_policy = normal_agent_notification_policy(**policy);
    }
    prefs.minimize_to_tray_on_close = read_bool_setting(settings, kMinimizeToTrayOnCloseKey);
    prefs.launch_minimized = read_bool_setting(settings, kLaunchMinimizedKey);
    prefs.browser_bridge_enabled = read_bool_setting(settings, kBrowserBridgeEnabledKey);
    return prefs;
}

// The first write that fails ends the function with that error's text, and the settings after it
// are not attempted.
TextResult write_background_preferences(const db_utils::SettingsRepository& settings, const BackgroundPrefs& prefs) {
    TRY(write_bool_setting(settings, kBackgroundRunEnabledKey, prefs.background_run_enabled));
    TRY(write_bool_setting(settings, kStartWithSystemKey, prefs.start_with_system));
    TRY(write_bool_setting(settings, kShowNotificationsKey, prefs.show_notifications));
    // Normalized on the way in: a policy of "often" is stored as "important".
    if (auto written = settings.set_setting(kAgentNotificationPolicyKey,
                                           normal_agent_notification_policy(prefs.agent_notification_policy));
        !written) {
        return std::unexpected(written.error().to_string());
    }
    TRY(write_bool_setting(settings, kMinimizeToTrayOnCloseKey, prefs.minimize_to_tray_on_close));
    TRY(write_bool_setting(settings, kLaunchMinimizedKey, prefs.launch_minimized));
    TRY(write_bool_setting(settings, kBrowserBridgeEnabledKey, prefs.browser_bridge_enabled));
    return {};
}

// The cache holds five of the seven preferences; the notification policy and the bridge switch are
// not part of it. Designated initializers must follow the declaration order of BgPrefs, which
// differs from the order used elsewhere here.
void update_background_preferences_cache(const BackgroundPrefs& prefs) {
    utils::statics::bg_prefs_update(utils::statics::BgPrefs{
        .background_run_enabled = prefs.background_run_enabled,
        .minimize_to_tray_on_close = prefs.minimize_to_tray_on_close,
        .start_with_system = prefs.start_with_system,
        .launch_minimized = prefs.launch_minimized,
        .show_notifications = prefs.show_notifications,
    });
}

void sync_autostart(const platform::shell::AppHandle& app, bool enabled) {
    auto autostart = app.try_state<platform::shell::services::Autostart>();
    // Without a registered autostart service there is nothing to switch, and the saved preference
    // stands on its own.
    if (!autostart) return;
    // The user sees the entry's state on the next read; nothing to report here.
    (void)(enabled ? autostart->enable() : autostart->disable());
}

platform::async::Task<TextResult> set_background_prefs(std::shared_ptr<platform::shell::AppHandle> app,
                                                       BackgroundPrefs prefs) {
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return std::unexpected(settings.error().to_string());
    // The old switch is read before anything changes, because the rollback below depends on it. If
    // it cannot be read, the change stops here with the runtime and the settings untouched.
    auto was_on = co_await read_bridge_switch_on_pool(*settings);
    if (!was_on) co_return std::unexpected(was_on.error().to_string());
    // A switch that was never stored counts as off.
    const bool bridge_was_on = *was_on && **was_on;

    // Switched before the settings are written, so a bridge that cannot change state leaves the
    // stored preferences as they were.
    auto switched = co_await services::browser::lifecycle::sync_browser_bridge_runtime(app, prefs.browser_bridge_enabled);
    if (!switched) co_return std::unexpected(switched.error().to_string());

    // The preferences are passed as a copy, since the cache and the autostart step still need them
    // after the write.
    auto written = co_await write_on_pool(*settings, prefs);
    if (!written) {
        // Goes back to the stored state, not simply to off. If the bridge was off, the request
        // turned it on and the write failed, it is turned off again. Should that fail too, the
        // answer joins both texts, with the write error first.
        auto restored = co_await services::browser::lifecycle::sync_browser_bridge_runtime(app, bridge_was_on);
        if (!restored)
            co_return std::unexpected(fmt::format("{}; failed to restore browser bridge runtime: {}", written.error(),
                                                  restored.error().to_string()));
        co_return std::unexpected(std::move(written).error());
    }
    // Reached after a successful write, so neither the cache nor the autostart entry takes on
    // preferences that were refused.
    update_background_preferences_cache(prefs);
    sync_autostart(*app, prefs.start_with_system);
    co_return TextResult{};
}

// Both bodies are coroutines that wait for database work, hence SpawnedBody for each.
void register_background_prefs_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("get_background_prefs_command", ipc::SpawnedBody(get_background_prefs_command)));
    MUST(registry.set("set_background_prefs_command", ipc::SpawnedBody(set_background_prefs_command)));
}

} // namespace tovalo::commands::settings
