// The desktop's light or dark preference as the settings portal reports it
// (org.freedesktop.portal.Settings, "org.freedesktop.appearance"
// "color-scheme"), which GTK4 on X11 does not follow by itself.
#pragma once

#include "platform/shell/shell.hpp"

#include <chrono>
#include <optional>

namespace tovalo::platform::shell::gtk {

inline constexpr std::chrono::seconds kPortalAnswerWait{2};

// Dark or light; none when the desktop states no preference, no portal runs
// or it did not answer within kPortalAnswerWait. Any thread.
std::optional<WindowTheme> portal_color_scheme();

} // namespace tovalo::platform::shell::gtk
