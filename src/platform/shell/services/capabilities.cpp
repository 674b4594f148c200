/*
 * Answers from two fixed lists whether a window may call a service, deciding first on the window's
 * label and then on the service name. A name in neither list, such as "store|get", is refused to
 * every window, so a new service stays closed to the pages until it is listed here.
 */
#include "platform/shell/services/capabilities.hpp"

#include "platform/shell/shell.hpp"

#include <algorithm>
#include <array>

namespace tovalo::platform::shell::services {

namespace {

constexpr std::array kEveryWindow{
    names::kAppName,          names::kAppVersion,          names::kOsPlatform,
    names::kNotificationPermission, names::kDialogOpen,    names::kOpenerOpenUrl,
    names::kWindowIsFocused,  names::kWindowIsMinimized,   names::kWindowIsVisible,
    names::kWindowStartDragging, names::kHttpFetch,        names::kHttpFetchSend,
    names::kHttpFetchReadBody, names::kHttpFetchCancel,    names::kHttpFetchCancelBody,
};

constexpr std::array kMainWindowOnly{names::kWebviewCreate};

bool listed(std::span<const std::string_view> list, std::string_view service) {
    return std::find(list.begin(), list.end(), service) != list.end();
}

} // namespace

std::span<const std::string_view> services_of_every_window() { return kEveryWindow; }
std::span<const std::string_view> services_of_main_window() { return kMainWindowOnly; }

bool window_may_use(std::string_view label, std::string_view service) {
    const bool main = label == kMainWindowLabel;
    // Tested before the lists, so a window with any other label is refused even the services that
    // every bridge window has.
    if (!main && !is_session_window_label(label)) return false;
    if (listed(kEveryWindow, service)) return true;
    return main && listed(kMainWindowOnly, service);
}

} // namespace tovalo::platform::shell::services
