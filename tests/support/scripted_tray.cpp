/*
 * Keeps a tray icon purely in memory, so that what the code under test does to it can be read
 * back. The host holds the icon built last, and its queries read that icon's spec, which the
 * icon's own setters change in place. Icon and host share the host's mutex, so a test may look
 * while another thread relabels. Before an icon exists the queries return empty values and
 * choosing an item does nothing.
 */
#include "support/scripted_tray.hpp"

#include <array>

namespace tovalo::testing {

// Refers to its host without owning it, so the host must outlive every holder of the icon.
class ScriptedTrayHost::Icon : public platform::shell::TrayIcon {
public:
    Icon(ScriptedTrayHost& host, platform::shell::TrayIconSpec spec) : host_(host), spec_(std::move(spec)) {}

    const std::string& id() const override { return spec_.id; }

    Result<void> set_icon(platform::shell::TrayImage image) override {
        std::lock_guard lock(host_.mutex_);
        spec_.icon = image;
        return {};
    }

    Result<void> set_item_text(std::string_view item_id, std::string_view text) override {
        std::lock_guard lock(host_.mutex_);
        // Checked before the menu is searched: a scripted failure leaves the text as it was, and
        // applies even to an id the menu lacks.
        if (auto failure = host_.item_failures_.find(item_id); failure != host_.item_failures_.end()) {
            return Err(failure->second);
        }
        for (auto& entry : spec_.menu) {
            if (entry.id == item_id) {
                entry.text = std::string(text);
                return {};
            }
        }
        return Err(AppError::shell_error("no such menu item"));
    }

    ScriptedTrayHost& host_;
    platform::shell::TrayIconSpec spec_;
};

Result<std::shared_ptr<platform::shell::TrayIcon>> ScriptedTrayHost::create_tray_icon(
    platform::shell::TrayIconSpec spec) {
    std::lock_guard lock(mutex_);
    if (create_failure) return Err(*create_failure);
    // Replaces an earlier icon, which lives on with its holders but is no longer seen by the
    // host's queries.
    icon_ = std::make_shared<Icon>(*this, std::move(spec));
    return std::static_pointer_cast<platform::shell::TrayIcon>(icon_);
}

std::shared_ptr<platform::shell::TrayIcon> ScriptedTrayHost::tray_icon(std::string_view id) const {
    std::lock_guard lock(mutex_);
    if (icon_ && icon_->spec_.id == id) return icon_;
    return nullptr;
}

void ScriptedTrayHost::fail_item_text(std::string id, AppError error) {
    std::lock_guard lock(mutex_);
    item_failures_.insert_or_assign(std::move(id), std::move(error));
}

bool ScriptedTrayHost::created() const {
    std::lock_guard lock(mutex_);
    return icon_ != nullptr;
}

std::vector<platform::shell::TrayMenuEntry> ScriptedTrayHost::menu() const {
    std::lock_guard lock(mutex_);
    return icon_ ? icon_->spec_.menu : std::vector<platform::shell::TrayMenuEntry>{};
}

std::optional<std::string> ScriptedTrayHost::item_text(std::string_view id) const {
    std::lock_guard lock(mutex_);
    if (!icon_) return std::nullopt;
    for (const auto& entry : icon_->spec_.menu) {
        if (entry.id == id) return entry.text;
    }
    return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> ScriptedTrayHost::icon_centre() const {
    std::lock_guard lock(mutex_);
    if (!icon_) return std::nullopt;
    const auto& image = icon_->spec_.icon;
    // Row times width plus column, four bytes a pixel: a 16 by 16 image gives (8 * 16 + 8) * 4 =
    // 544, so at least 548 bytes must be there. An empty image fails the size check below.
    const auto offset = std::size_t((image.height / 2) * image.width + image.width / 2) * 4;
    if (image.rgba.size() < offset + 4) return std::nullopt;
    return std::array<std::uint8_t, 4>{image.rgba[offset], image.rgba[offset + 1], image.rgba[offset + 2],
                                       image.rgba[offset + 3]};
}

void ScriptedTrayHost::choose(std::string_view id) const {
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lock(mutex_);
        if (!icon_) return;
        // Copied so that it runs after the lock is released: a handler that relabels an item takes
        // the same mutex and would otherwise deadlock.
        handler = icon_->spec_.on_menu_event;
    }
    if (handler) handler(id);
}

} // namespace tovalo::testing
