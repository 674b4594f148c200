// The system tray as the application sees it, without D-Bus or GTK: an icon
// with a flat menu of text items and separators, whose image and item texts
// can change later. A shell that can show a tray registers a TrayHost as
// shared state; the GTK shell speaks the StatusNotifierItem protocol
// (platform/shell/gtk/status_notifier.hpp). Tests register scripted hosts.
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {

class AppHandle;

// 8-bit RGBA, rows from the top, 4 bytes a pixel; the bytes must outlive the
// icon (the built-in images are static).
struct TrayImage {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;
};

// One menu entry; an empty id makes a separator.
struct TrayMenuEntry {
    std::string id;
    std::string text;
    bool enabled = true;

    static TrayMenuEntry separator() { return {}; }
    bool is_separator() const { return id.empty(); }
};

struct TrayIconSpec {
    std::string id;
    std::vector<TrayMenuEntry> menu;
    TrayImage icon;
    // The id of the chosen item, on the shell's main thread. It must not throw.
    std::function<void(std::string_view item_id)> on_menu_event;
};

class TrayIcon {
public:
    virtual ~TrayIcon();
    virtual const std::string& id() const = 0;
    // Both run on the shell's main thread; callers on other threads wait for
    // them (at most the shell's main-thread bound).
    virtual Result<void> set_icon(TrayImage image) = 0;
    virtual Result<void> set_item_text(std::string_view item_id, std::string_view text) = 0;
};

class TrayHost {
public:
    virtual ~TrayHost();
    // Builds the icon and shows it in the desktop's tray; the shell's error
    // when there is no tray to show it in.
    virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec) = 0;
    // The icon built with `id`; nullptr when there is none.
    virtual std::shared_ptr<TrayIcon> tray_icon(std::string_view id) const = 0;
};

// The tray host registered with `app`, or the shell error that the shell has none.
Result<std::shared_ptr<TrayHost>> tray_host_of(const AppHandle& app);

} // namespace tovalo::platform::shell
