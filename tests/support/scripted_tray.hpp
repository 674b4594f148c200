// A tray host for tests without a desktop: register it with a shell
// (`shell->manage<platform::shell::TrayHost>(host)`), then read the menu as
// the desktop would show it, choose items and make calls fail.
#pragma once

#include "platform/shell/tray.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::testing {

class ScriptedTrayHost : public platform::shell::TrayHost {
public:
    Result<std::shared_ptr<platform::shell::TrayIcon>> create_tray_icon(platform::shell::TrayIconSpec spec) override;
    std::shared_ptr<platform::shell::TrayIcon> tray_icon(std::string_view id) const override;

    // When set, building an icon fails with it.
    std::optional<AppError> create_failure;
    // Item id -> the error its next relabelling (and every later one) fails with.
    void fail_item_text(std::string id, AppError error);

    bool created() const;
    // The menu as shown now (texts after every relabelling).
    std::vector<platform::shell::TrayMenuEntry> menu() const;
    std::optional<std::string> item_text(std::string_view id) const;
    // The RGBA of the centre pixel of the shown image.
    std::optional<std::array<std::uint8_t, 4>> icon_centre() const;
    // The desktop's click on an item: the menu handler runs on this thread.
    void choose(std::string_view id) const;

private:
    class Icon;
    mutable std::mutex mutex_;
    std::shared_ptr<Icon> icon_;
    std::map<std::string, AppError, std::less<>> item_failures_;
};

} // namespace tovalo::testing
