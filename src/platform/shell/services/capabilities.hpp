// Which shell services the pages may use, by the label of the calling window.
// Windows labelled "main" or "session-*" get the application's name and
// version, the platform name, the notification-permission query, the open
// dialog, the opener, their own window's state and drag, and the HTTP fetch
// service; only "main" may create windows. The key-value store and start at
// login are shell services too but no window is granted them: the desktop
// uses them directly.
#pragma once

#include <span>
#include <string_view>

namespace tovalo::platform::shell::services {

// Service names as the pages call them: "<service>|<operation>".
namespace names {
inline constexpr std::string_view kAppName = "app|name";
inline constexpr std::string_view kAppVersion = "app|version";
inline constexpr std::string_view kOsPlatform = "os|platform";
inline constexpr std::string_view kNotificationPermission = "notification|is-permission-granted";
inline constexpr std::string_view kDialogOpen = "dialog|open";
inline constexpr std::string_view kOpenerOpenUrl = "opener|open-url";
inline constexpr std::string_view kWindowIsFocused = "window|is-focused";
inline constexpr std::string_view kWindowIsMinimized = "window|is-minimized";
inline constexpr std::string_view kWindowIsVisible = "window|is-visible";
inline constexpr std::string_view kWindowStartDragging = "window|start-dragging";
inline constexpr std::string_view kHttpFetch = "http|fetch";
inline constexpr std::string_view kHttpFetchSend = "http|fetch-send";
inline constexpr std::string_view kHttpFetchReadBody = "http|fetch-read-body";
inline constexpr std::string_view kHttpFetchCancel = "http|fetch-cancel";
inline constexpr std::string_view kHttpFetchCancelBody = "http|fetch-cancel-body";
inline constexpr std::string_view kWebviewCreate = "webview|create";
inline constexpr std::string_view kStoreGet = "store|get";
inline constexpr std::string_view kStoreSet = "store|set";
inline constexpr std::string_view kStoreDelete = "store|delete";
inline constexpr std::string_view kStoreKeys = "store|keys";
inline constexpr std::string_view kStoreClear = "store|clear";
inline constexpr std::string_view kAutostartEnable = "autostart|enable";
inline constexpr std::string_view kAutostartDisable = "autostart|disable";
inline constexpr std::string_view kAutostartIsEnabled = "autostart|is-enabled";
} // namespace names

// The services granted to every bridge window ("main" and "session-*").
std::span<const std::string_view> services_of_every_window();
// Granted to "main" only.
std::span<const std::string_view> services_of_main_window();

// True when the window `label` may call `service`.
bool window_may_use(std::string_view label, std::string_view service);

} // namespace tovalo::platform::shell::services
