// The tray icon and its menu: show or hide the main window, jump to a page of
// the interface, cut the mobile connection, quit; a status line and an icon
// that follow "device-link-status"; labels in the interface language.
#pragma once

#include "error/app_error.hpp"
#include "platform/shell/tray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
class Shell;
} // namespace tovalo::platform::shell

namespace tovalo::tray {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kStatusEvent = "device-link-status";
inline constexpr std::string_view kOpenRouteEvent = "tray-open-route";
inline constexpr std::string_view kTerminateConnectionsEvent = "terminate-connections";

inline constexpr std::string_view kShowHideId = "tray-show-hide";
inline constexpr std::string_view kConnectionStatusId = "tray-connection-status";
inline constexpr std::string_view kOpenWorkspaceId = "tray-open-workspace";
inline constexpr std::string_view kOpenSkillsId = "tray-open-skills";
inline constexpr std::string_view kMobileId = "tray-mobile";
inline constexpr std::string_view kRuntimeDiagnosticsId = "tray-runtime-diagnostics";
inline constexpr std::string_view kAboutId = "tray-about";
inline constexpr std::string_view kDisconnectMobileId = "tray-disconnect-mobile";
inline constexpr std::string_view kQuitId = "tray-quit";

// The tray's summary of the device link status; the value is the offset of
// its label from `status_connected` in the language texts.
enum class TrayConnectionStatus : std::uint8_t { Connected = 0, Disconnected = 1, Error = 2 };

// Exact, case-sensitive; none for texts outside the three groups.
std::optional<TrayConnectionStatus> status_from_text(std::string_view status);
// A "device-link-status" payload: a JSON object with a text "status" (other
// fields ignored), nothing but white space after it.
std::optional<TrayConnectionStatus> status_from_payload(std::string_view payload_json);

// The built-in 32x32 images: teal, grey, red.
platform::shell::TrayImage icon_for(TrayConnectionStatus status);

// The shown status, shared with the status listener.
struct SharedTrayStatus {
    mutable std::shared_mutex mutex;
    TrayConnectionStatus value = TrayConnectionStatus::Disconnected;
};

// What a chosen menu item does; unknown ids do nothing, failures are ignored.
void handle_menu_event(platform::shell::Shell& shell, std::string_view item_id);

class TrayController {
public:
    // Builds the menu in the current language, the icon "main" (disconnected)
    // and the status listener. The shell's error when there is no tray; the
    // caller then goes on without one.
    static Result<std::shared_ptr<TrayController>> init(const std::shared_ptr<platform::shell::Shell>& shell);

    // Relabels the eight text items and the status line in the current
    // language; the first failure ends it with that error.
    Result<void> update_language(const platform::shell::AppHandle& app) const;

    // Stores the status, then shows its icon and label (failures ignored).
    static void update_status_impl(const platform::shell::AppHandle& app, SharedTrayStatus& status,
                                   platform::shell::TrayIcon& status_item, TrayConnectionStatus value);

    TrayConnectionStatus status() const;

    TrayController(std::shared_ptr<platform::shell::TrayIcon> icon, std::shared_ptr<SharedTrayStatus> status);

private:
    std::shared_ptr<platform::shell::TrayIcon> icon_;
    std::shared_ptr<SharedTrayStatus> status_;
};

} // namespace tovalo::tray
