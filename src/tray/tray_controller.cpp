/*
 * Creates the tray icon and its menu, answers menu clicks and keeps the icon and the status line
 * in step with the connection. TrayController::init wires it together: clicks go to
 * handle_menu_event, while status events are parsed and passed to update_status_impl. The last
 * status lives in a SharedTrayStatus that the event listener writes and the controller reads, so
 * that update_language can word the status line anew without waiting for another event.
 */
#include "tray/tray_controller.hpp"

#include "commands/application/language.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/shell.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tovalo::tray {

namespace {

using commands::application::language::LanguageMessages;
using platform::shell::TrayMenuEntry;

// The enum's number selects the text, so the order of TrayConnectionStatus must agree with what
// LanguageMessages expects.
std::string_view status_label(const LanguageMessages& texts, TrayConnectionStatus status) {
    return texts.status_label(static_cast<std::uint8_t>(status));
}

// The eight items that carry a text of their own, in relabelling order.
struct TextItem {
    std::string_view id;
    // A pointer to member, so that one table serves whichever language's texts are passed in.
    std::string_view LanguageMessages::*text;
};
// The connection status item is left out because its text depends on the current status;
// update_language sets it separately. An item added to build_menu needs a row here too, or it
// keeps its old language.
constexpr TextItem kTextItems[] = {
    {kShowHideId, &LanguageMessages::show_hide_label},
    {kOpenWorkspaceId, &LanguageMessages::open_workspace_label},
    {kOpenSkillsId, &LanguageMessages::open_skills_label},
    {kMobileId, &LanguageMessages::mobile_connection_label},
    {kRuntimeDiagnosticsId, &LanguageMessages::runtime_diagnostics_label},
    {kAboutId, &LanguageMessages::about_label},
    {kDisconnectMobileId, &LanguageMessages::disconnect_mobile_label},
    {kQuitId, &LanguageMessages::quit_label},
};

// The status line starts as Disconnected, matching the icon init chooses, and is disabled because
// it only informs.
std::vector<TrayMenuEntry> build_menu(const LanguageMessages& texts) {
    auto item = [&](std::string_view id, std::string_view text, bool enabled = true) {
        return TrayMenuEntry{std::string(id), std::string(text), enabled};
    };
    return {
        item(kShowHideId, texts.show_hide_label),
        TrayMenuEntry::separator(),
        item(kConnectionStatusId, status_label(texts, TrayConnectionStatus::Disconnected), false),
        item(kOpenWorkspaceId, texts.open_workspace_label),
        item(kOpenSkillsId, texts.open_skills_label),
        TrayMenuEntry::separator(),
        item(kMobileId, texts.mobile_connection_label),
        item(kRuntimeDiagnosticsId, texts.runtime_diagnostics_label),
        item(kAboutId, texts.about_label),
        TrayMenuEntry::separator(),
        item(kDisconnectMobileId, texts.disconnect_mobile_label),
        TrayMenuEntry::separator(),
        item(kQuitId, texts.quit_label),
    };
}

void show_and_focus_main(platform::shell::Shell& shell) {
    if (auto main = shell.get_window(platform::shell::kMainWindowLabel)) {
        (void)main->show();
        (void)main->set_focus();
    }
}

// The window is brought up first, then the route is sent. The event goes out even when there is no
// main window.
void open_route(platform::shell::Shell& shell, std::string_view route) {
    show_and_focus_main(shell);
    (void)shell.emit(kOpenRouteEvent, platform::json::Json(std::string(route)));
}

void toggle_main(platform::shell::Shell& shell) {
    auto main = shell.get_window(platform::shell::kMainWindowLabel);
    if (!main) return;
    const auto visible = main->is_visible();
    // If the visibility cannot be read the window counts as hidden, so a click brings it up
    // instead of hiding it.
    if (visible && *visible) {
        (void)main->hide();
        return;
    }
    (void)main->show();
    (void)main->set_focus();
}

} // namespace

// Several link states share one icon: "resumed" shows as Connected, "reconnecting" as
// Disconnected. The match is exact and case-sensitive; any other word gives nullopt.
std::optional<TrayConnectionStatus> status_from_text(std::string_view status) {
    if (status == "connected" || status == "registered" || status == "resumed") return TrayConnectionStatus::Connected;
    if (status == "disconnected" || status == "reconnecting" || status == "disabled") {
        return TrayConnectionStatus::Disconnected;
    }
    if (status == "error" || status == "auth_failed") return TrayConnectionStatus::Error;
    return std::nullopt;
}

// An object whose status is "auth_failed" gives Error. Malformed JSON, a payload that is no object
// and a missing or non-text status give nullopt.
std::optional<TrayConnectionStatus> status_from_payload(std::string_view payload_json) {
    auto parsed = platform::json::parse(payload_json);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto it = parsed->find("status");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return status_from_text(it->get_ref<const std::string&>());
}

// An id without a branch, such as the status line's, does nothing.
void handle_menu_event(platform::shell::Shell& shell, std::string_view item_id) {
    try {
        if (item_id == kShowHideId) {
            toggle_main(shell);
        } else if (item_id == kOpenWorkspaceId) {
            open_route(shell, "/");
        } else if (item_id == kOpenSkillsId) {
            open_route(shell, "/skills");
        } else if (item_id == kMobileId) {
            open_route(shell, "/settings#mobile");
        } else if (item_id == kRuntimeDiagnosticsId) {
            open_route(shell, "/settings#advanced");
        } else if (item_id == kAboutId) {
            open_route(shell, "/about");
        } else if (item_id == kDisconnectMobileId) {
            (void)shell.emit(kTerminateConnectionsEvent, platform::json::Json(nullptr));
        } else if (item_id == kQuitId) {
            // The exit handler turns this into the graceful exit.
            shell.request_exit(0);
        }
    } catch (...) {
        // The menu handler never fails; a lost click is all that can happen.
    }
}

TrayController::TrayController(std::shared_ptr<platform::shell::TrayIcon> icon,
                               std::shared_ptr<SharedTrayStatus> status)
    : icon_(std::move(icon)), status_(std::move(status)) {}

Result<std::shared_ptr<TrayController>> TrayController::init(const std::shared_ptr<platform::shell::Shell>& shell) {
    const auto& texts = commands::application::language::messages(*shell);
    // Without a tray host init returns the error here, before anything has been created.
    auto host = TRY(platform::shell::tray_host_of(*shell));

    platform::shell::TrayIconSpec spec;
    spec.id = std::string(kTrayId);
    spec.menu = build_menu(texts);
    spec.icon = icon_for(TrayConnectionStatus::Disconnected);
    // The callbacks hold the shell weakly so that they do not keep it alive; a click or status
    // event after its end is ignored.
    std::weak_ptr<platform::shell::Shell> weak_shell = shell;
    spec.on_menu_event = [weak_shell](std::string_view item_id) {
        if (auto shell = weak_shell.lock()) handle_menu_event(*shell, item_id);
    };
    auto icon = TRY(host->create_tray_icon(std::move(spec)));

    auto status = std::make_shared<SharedTrayStatus>();
    std::weak_ptr<platform::shell::AppHandle> weak_app = shell;
    // Registered only once the icon exists, so a failed creation leaves no listener behind. The
    // listener shares the status and the icon and does not depend on the controller's lifetime.
    shell->listen(std::string(kStatusEvent), [weak_app, status, icon](std::string_view payload) {
        const auto value = status_from_payload(payload);
        // An unrecognised status leaves the icon, the label and the stored value as they were.
        if (!value) return;
        if (auto app = weak_app.lock()) update_status_impl(*app, *status, *icon, *value);
    });
    // The listener has its own copies by now, so the local pointers can be moved.
    return std::make_shared<TrayController>(std::move(icon), std::move(status));
}

void TrayController::update_status_impl(const platform::shell::AppHandle& app, SharedTrayStatus& status,
                                        platform::shell::TrayIcon& status_item, TrayConnectionStatus value) {
    {
        // Held for the store alone: the calls into the shell and the tray below run without the
        // lock, and a reader never waits for them.
        std::unique_lock lock(status.mutex);
        status.value = value;
    }
    const auto label = status_label(commands::application::language::messages(app), value);
    // The image is set on the icon found by its id, the label through the handle passed in. If the
    // host or icon is not found, the label is still updated.
    if (auto host = platform::shell::tray_host_of(app)) {
        if (auto icon = (*host)->tray_icon(kTrayId)) (void)icon->set_icon(icon_for(value));
    }
    (void)status_item.set_item_text(kConnectionStatusId, label);
}

Result<void> TrayController::update_language(const platform::shell::AppHandle& app) const {
    const auto& texts = commands::application::language::messages(app);
    // Stops at the first failure: the items before it already have the new language, the rest and
    // the status line keep the old one.
    for (const auto& item : kTextItems) TRY(icon_->set_item_text(item.id, texts.*item.text));
    return icon_->set_item_text(kConnectionStatusId, status_label(texts, status()));
}

TrayConnectionStatus TrayController::status() const {
    // A shared lock lets several readers in at once and shuts them out only while a new status is
    // stored.
    std::shared_lock lock(status_->mutex);
    return status_->value;
}

} // namespace tovalo::tray
