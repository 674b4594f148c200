/*
 * Puts one tray icon with a menu on the session bus and answers the panel's calls for it. The host
 * creates the icon and runs its start() on the main thread, which exports the object, claims a bus
 * name, builds the menu and then registers with the watcher, in that order. From then on the panel
 * reads the icon through property(), and menu clicks come back through libdbusmenu to the handler
 * from the spec. Changes asked for on other threads are passed to the main thread through weak
 * references. tear_down() undoes all of it, whether start() failed, the shell ended or the icon
 * was destroyed.
 */
#include "platform/shell/gtk/status_notifier.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <unistd.h>

namespace tovalo::platform::shell::gtk {

namespace {

constexpr std::string_view kStatusNotifierLogTarget = "tovalo::platform::shell::gtk::tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierMenu";
// GDBus wants whole milliseconds as an int, so 3 s becomes 3000. The limit counts per call:
// start() makes two blocking calls with it, RequestName and RegisterStatusNotifierItem, so
// together they can take about 6 s.
constexpr int kCallTimeoutMs = int(std::chrono::milliseconds(kWatcherAnswerWait).count());

// GDBus checks incoming calls against this description, so a property or method not listed here
// does not reach the handlers. The property types must agree with what property() builds.
// export_item() registers the first interface of the node.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Takes ownership of the error and frees it, so the pointer must not be used afterwards. Null
// gives "unknown error".
std::string take_message(GError* error) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return message;
}

// ARGB32 in network byte order, as the protocol wants it.
GVariant* pixmap_variant(int width, int height, const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> argb(rgba.size());
    // Works byte by byte, so the result does not depend on the machine's byte order: the RGBA
    // pixel 11 22 33 FF becomes FF 11 22 33. A tail shorter than four bytes is not converted and
    // stays zero.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        argb[i] = rgba[i + 3];
        argb[i + 1] = rgba[i];
        argb[i + 2] = rgba[i + 1];
        argb[i + 3] = rgba[i + 2];
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    // GLib copies the bytes here, so the local vector may go when the function returns.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", width, height, bytes);
    // A new variant is floating, and its first user would consume it. Sinking it gives the caller
    // a real reference, which must be released with g_variant_unref.
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// dbusmenu labels take "_" as the mnemonic mark.
std::string menu_label(std::string_view text) {
    std::string label;
    for (char c : text) {
        // A doubled mark shows as one plain underscore: "save_as" is sent as "save__as".
        if (c == '_') label += '_';
        label += c;
    }
    return label;
}

class StatusNotifierIcon;

// Data for one clickable entry, handed to the GLib signal as a bare pointer, so its address must
// stay the same while the handler is connected. `item` is borrowed: the menu root keeps the menu
// item alive.
struct MenuItem {
    StatusNotifierIcon* owner = nullptr;
    std::string id;
    DbusmenuMenuitem* item = nullptr;
};

// Lives on the main thread: built there, changed there, and its D-Bus
// callbacks arrive there.
class StatusNotifierIcon final : public TrayIcon, public std::enable_shared_from_this<StatusNotifierIcon> {
public:
    // Only stores the spec, with its own copy of the pixels; nothing goes on the bus until
    // start().
    StatusNotifierIcon(TrayIconSpec spec, std::string item_id)
        : id_(std::move(spec.id)), item_id_(std::move(item_id)), handler_(std::move(spec.on_menu_event)) {
        menu_spec_ = std::move(spec.menu);
        icon_size_ = {spec.icon.width, spec.icon.height};
        icon_rgba_.assign(spec.icon.rgba.begin(), spec.icon.rgba.end());
    }

    ~StatusNotifierIcon() override { tear_down(); }

    const std::string& id() const override { return id_; }

    Result<void> set_icon(TrayImage image) override {
        // The closure may run after the caller has moved on, so it carries its own copy of the
        // pixels. It holds the icon weakly, so a waiting change does not keep a dropped icon
        // alive.
        std::vector<std::uint8_t> rgba(image.rgba.begin(), image.rgba.end());
        return run_on_main_thread([weak = weak_from_this(), width = image.width, height = image.height,
                                   rgba = std::move(rgba)]() -> Result<void> {
            auto self = weak.lock();
            if (!self) return Err(AppError::shell_error("the tray icon is gone"));
            return self->replace_icon(width, height, rgba);
        });
    }

    Result<void> set_item_text(std::string_view item_id, std::string_view text) override {
        return run_on_main_thread([weak = weak_from_this(), item_id = std::string(item_id),
                                   text = std::string(text)]() -> Result<void> {
            auto self = weak.lock();
            if (!self) return Err(AppError::shell_error("the tray icon is gone"));
            // Searches the clickable entries only, since separators have no record. If two entries
            // share an id, the first one in menu order is changed.
            for (const auto& item : self->items_) {
                if (item->id != item_id) continue;
                dbusmenu_menuitem_property_set(item->item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(text).c_str());
                return {};
            }
            return Err(AppError::shell_error(fmt::format("the tray menu has no item `{}`", item_id)));
        });
    }

    // Main thread: exports the item and its menu and registers it with the
    // watcher; on failure everything is taken down again.
    Result<void> start() {
        GError* error = nullptr;
        // The session connection is shared within the process; this call returns a reference to
        // it, which tear_down() drops.
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!connection_) return Err(AppError::shell_error("the session bus is not available: " + take_message(error)));
        // Must exist before the object is exported, because property() takes a reference to it
        // whenever a panel asks for IconPixmap.
        icon_ = pixmap_variant(icon_size_.first, icon_size_.second, icon_rgba_);
        if (auto exported = export_item(); !exported) {
            tear_down();
            return exported;
        }
        build_menu();
        // Comes last because the watcher announces the item to panels, which may read its
        // properties and menu at once.
        if (auto registered = register_with_watcher(); !registered) {
            tear_down();
            return registered;
        }
        // A panel that restarts brings a new watcher, which knows nothing of us.
        watch_id_ = g_bus_watch_name_on_connection(
            connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
                // `data` is the bare object pointer, with no reference behind it, so the watch has
                // to end before the object does; tear_down() removes it first.
                static_cast<StatusNotifierIcon*>(data)->watcher_appeared(owner);
            },
            nullptr, this, nullptr);
        return {};
    }

    // Main thread: off the bus; later changes report that the icon is not shown.
    void take_down() { tear_down(); }

private:
    // Registers the object first and claims the bus name second, so whoever finds the name also
    // finds the object. On failure it leaves what it has done in place, and start() calls
    // tear_down().
    Result<void> export_item() {
        GError* error = nullptr;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, &error);
        if (!info) return Err(AppError::shell_error(take_message(error)));
        // All four methods of the interface get the same empty reply, which fits because none of
        // them declares an output argument. There is no setter, since the properties are
        // read-only.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                GDBusMethodInvocation* invocation, gpointer) {
                // A click opens the menu; the item has no action of its own.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                gpointer data) -> GVariant* { return static_cast<StatusNotifierIcon*>(data)->property(property); },
            nullptr,
            {}};
        // GDBus delivers calls for the object in the main context of the thread that registers it,
        // which is why this has to run on the main thread.
        registration_id_ = g_dbus_connection_register_object(connection_, kItemPath, info->interfaces[0], &vtable,
                                                             this, nullptr, &error);
        // The registration holds its own reference to the interface description, so the parsed
        // node can be released whether or not it succeeded.
        g_dbus_node_info_unref(info);
        if (registration_id_ == 0) return Err(AppError::shell_error(take_message(error)));

        static std::atomic<int> counter{0};
        // The process id separates programs and the counter separates icons within one, for
        // example "org.kde.StatusNotifierItem-4242-1" and then "-2". A failed attempt uses up its
        // number too.
        bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) {
            // An empty name means that none is owned, so tear_down() will not try to release one.
            bus_name_.clear();
            return Err(AppError::shell_error("the tray's bus name was refused: " + take_message(error)));
        }
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        // In the D-Bus protocol 1 means that the name is now ours and 4 that it already was.
        // Because the request asks not to queue, a name held by another connection is refused at
        // once.
        if (answer != 1 && answer != 4) {
            bus_name_.clear();
            return Err(AppError::shell_error("the tray's bus name is taken"));
        }
        return {};
    }

    // Turns the stored entries into a libdbusmenu tree under one root. Numbers follow the entry
    // order and separators use one as well: "Open", a separator and "Quit" get 1, 2 and 3, while
    // items_ receives just two records.
    void build_menu() {
        server_ = dbusmenu_server_new(kMenuPath);
        // Id 0 is the root in the dbusmenu protocol, so the entries count from 1.
        root_ = dbusmenu_menuitem_new_with_id(0);
        int next_id = 1;
        for (const auto& entry : menu_spec_) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(next_id++);
            if (entry.is_separator()) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            } else {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(entry.text).c_str());
                dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
                auto record = std::make_unique<MenuItem>(MenuItem{this, entry.id, item});
                g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                 G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
                                     auto* record = static_cast<MenuItem*>(data);
                                     record->owner->activated(record->id);
                                 }),
                                 record.get());
                // Moving the unique_ptr leaves the record at the same address, so the pointer
                // given to the signal stays valid even when the vector grows.
                items_.push_back(std::move(record));
            }
            dbusmenu_menuitem_child_append(root_, item);
            // The root took its own reference when the child was appended; dropping ours leaves
            // the tree as the owner.
            g_object_unref(item);
        }
        dbusmenu_server_set_root(server_, root_);
    }

    Result<void> register_with_watcher() {
        GError* error = nullptr;
        // Auto-start is off, so with no watcher running the call fails instead of having the bus
        // launch one.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
            nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
            return {};
        }
        // The error is sorted here because take_message() frees it below. "Absent" covers a name
        // that is unknown or has no owner.
        const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        // A missing answer can show up as GIO's own time-out or as one of two D-Bus errors; all
        // three lead to the same message.
        const bool late = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT);
        const std::string message = take_message(error);
        if (absent) return Err(AppError::shell_error("no StatusNotifierWatcher is running on the session bus"));
        if (late) {
            return Err(AppError::shell_error(fmt::format("the StatusNotifierWatcher did not answer within {} seconds",
                                                         kWatcherAnswerWait.count())));
        }
        return Err(AppError::shell_error("the StatusNotifierWatcher refused the tray icon: " + message));
    }

    // GDBus calls this once for the watcher already present when the watch begins, then again
    // whenever the name gets an owner. start() has already registered with the first, so that call
    // only sets the flag.
    void watcher_appeared(const gchar* owner) {
        // The first call reports the watcher we registered with.
        if (!watcher_seen_) {
            watcher_seen_ = true;
            return;
        }
        LOG_INFO(kStatusNotifierLogTarget, "A new StatusNotifierWatcher ({}) appeared; registering the tray again", owner);
        // Sent without waiting, as this runs in the main loop, and the outcome is dropped. The bus
        // name, object and menu are still in place, so only the registration is repeated.
        g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               kCallTimeoutMs, nullptr, nullptr, nullptr);
    }

    // Answers property reads from the panel. GDBus takes over one reference to the result: the new
    // variants are floating and are consumed, while the stored icon needs an extra reference for
    // each read.
    GVariant* property(const gchar* name) const {
        const std::string_view p(name);
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(item_id_.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconPixmap") return g_variant_ref(icon_);
        // These have to be empty arrays of the declared type; the empty string at the end would
        // not match their signature.
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        }
        if (p == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "",
                                 "");
        }
        // Tells the panel that the item offers only a menu, so a click should open it.
        if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        // Title, IconName, IconThemePath and the other names: none.
        return g_variant_new_string("");
    }

    Result<void> replace_icon(int width, int height, const std::vector<std::uint8_t>& rgba) {
        // tear_down() clears the connection, so a change that arrives after it ends here with an
        // error.
        if (!connection_) return Err(AppError::shell_error("the tray icon is not shown"));
        GVariant* next = pixmap_variant(width, height, rgba);
        // Replies still under way hold their own references, so dropping ours does not disturb
        // them.
        if (icon_) g_variant_unref(icon_);
        icon_ = next;
        GError* error = nullptr;
        // The signal carries no picture: it tells panels to read IconPixmap again, which is why
        // the new variant is stored first. If sending fails, the new picture stays and later reads
        // return it.
        if (!g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, "NewIcon", nullptr,
                                           &error)) {
            return Err(AppError::shell_error(take_message(error)));
        }
        return {};
    }

    void activated(const std::string& item_id) {
        // Runs a local copy of the handler; an empty one makes the click do nothing.
        auto handler = handler_;
        if (!handler) return;
        try {
            // The caller is a GLib signal, and an exception must not unwind through its C frames,
            // so it ends here with a log line.
            handler(item_id);
        } catch (...) {
            LOG_WARN(kStatusNotifierLogTarget, "A tray menu handler failed");
        }
    }

    // Can run more than once and after a partial start(): each handle is tested before use and
    // reset afterwards. The destructor therefore finds nothing left to do after an explicit
    // take-down.
    void tear_down() {
        // Goes first, so that no new watcher triggers a registration while the rest is being
        // removed.
        if (watch_id_) g_bus_unwatch_name(watch_id_);
        watch_id_ = 0;
        // The items may outlive their records (the server or a pending call
        // can hold them): no click may reach a freed record.
        for (const auto& record : items_) g_signal_handlers_disconnect_by_data(record->item, record.get());
        if (server_) g_object_unref(server_);
        server_ = nullptr;
        if (root_) g_object_unref(root_);
        root_ = nullptr;
        items_.clear();
        if (connection_ && registration_id_) g_dbus_connection_unregister_object(connection_, registration_id_);
        registration_id_ = 0;
        // The connection is shared and may stay open for other users, so the name has to be given
        // back explicitly. The call does not wait for an answer.
        if (connection_ && !bus_name_.empty()) {
            g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", bus_name_.c_str()),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
        }
        bus_name_.clear();
        if (icon_) g_variant_unref(icon_);
        icon_ = nullptr;
        if (connection_) g_object_unref(connection_);
        connection_ = nullptr;
    }

    std::string id_;
    std::string item_id_;
    std::function<void(std::string_view)> handler_;
    std::vector<TrayMenuEntry> menu_spec_;
    std::pair<int, int> icon_size_;
    // Pixels for the first picture only; replace_icon() builds its variant directly and does not
    // update them.
    std::vector<std::uint8_t> icon_rgba_;

    GDBusConnection* connection_ = nullptr;
    // Zero means that nothing is registered; the same holds for watch_id_.
    guint registration_id_ = 0;
    guint watch_id_ = 0;
    bool watcher_seen_ = false;
    std::string bus_name_;
    // An owned, non-floating reference, set from start() until tear_down().
    GVariant* icon_ = nullptr;
    DbusmenuServer* server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
    std::vector<std::unique_ptr<MenuItem>> items_;
};

// Holds at most one icon. The mutex guards only the pointer to it; the icon's own state belongs to
// the main thread.
class StatusNotifierHost final : public TrayHost {
public:
    explicit StatusNotifierHost(std::string item_id) : item_id_(std::move(item_id)) {}

    Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec) override {
        {
            // The lock ends before the start below. If it were held during the wait, a main thread
            // calling tray_icon() or take_down() would block on it while this thread waits for the
            // main thread.
            std::lock_guard lock(mutex_);
            // One StatusNotifierItem per connection: the protocol fixes its path.
            if (icon_) return Err(AppError::shell_error(fmt::format("a tray icon `{}` already exists", icon_->id())));
        }
        auto icon = std::make_shared<StatusNotifierIcon>(std::move(spec), item_id_);
        // After a time-out the start still runs on the main thread and the
        // icon, unclaimed, takes itself down again.
        TRY(run_on_main_thread([icon] { return icon->start(); }));
        // Another thread may have stored its icon while the lock was free, so the check is
        // repeated. The later caller gets the error and its icon is dropped.
        std::lock_guard lock(mutex_);
        if (icon_) return Err(AppError::shell_error(fmt::format("a tray icon `{}` already exists", icon_->id())));
        icon_ = icon;
        return std::static_pointer_cast<TrayIcon>(icon);
    }

    std::shared_ptr<TrayIcon> tray_icon(std::string_view id) const override {
        std::lock_guard lock(mutex_);
        if (icon_ && icon_->id() == id) return icon_;
        return nullptr;
    }

    void take_down() {
        std::shared_ptr<StatusNotifierIcon> icon;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and used outside it, so the D-Bus work runs without the mutex.
            // icon_ stays set, so tray_icon() still finds the icon and create_tray_icon() still
            // refuses a second.
            icon = icon_;
        }
        if (icon) icon->take_down();
    }

private:
    std::string item_id_;
    mutable std::mutex mutex_;
    std::shared_ptr<StatusNotifierIcon> icon_;
};

} // namespace

std::shared_ptr<TrayHost> make_status_notifier_host(std::string item_id) {
    return std::make_shared<StatusNotifierHost>(std::move(item_id));
}

void take_down_status_notifier_host(TrayHost& host) {
    if (auto* ours = dynamic_cast<StatusNotifierHost*>(&host)) ours->take_down();
}

} // namespace tovalo::platform::shell::gtk
