// The tray on Linux desktops: a StatusNotifierItem on the session bus (the
// protocol of KDE, GNOME's AppIndicator extension and most panels), its menu
// exported through libdbusmenu, registered with the desktop's
// StatusNotifierWatcher. GTK4 has no tray of its own.
//
// Internal to platform/shell/gtk; the program sees platform::shell::TrayHost.
#pragma once

#include "platform/shell/tray.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace tovalo::platform::shell::gtk {

// How long building the icon waits for the bus and the watcher to answer.
inline constexpr std::chrono::seconds kWatcherAnswerWait{3};

// `item_id` names the program to the tray (the StatusNotifierItem "Id").
std::shared_ptr<TrayHost> make_status_notifier_host(std::string item_id);

// Takes the icon of a host made above off the bus (main thread; other hosts
// are left alone). The shell calls it when its loop has ended: the tray goes
// with the application even while something still holds the icon.
void take_down_status_notifier_host(TrayHost& host);

} // namespace tovalo::platform::shell::gtk
