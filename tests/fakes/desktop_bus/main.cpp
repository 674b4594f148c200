// Plays the desktop's side of the session bus for the windowed tests:
//   desktop_bus_fake [--watcher] [--notifications] [--portal-color-scheme N]
// --watcher owns org.kde.StatusNotifierWatcher and acts as the panel: it
// reads a registered item's icon and its dbusmenu layout and clicks items.
// --notifications owns org.freedesktop.Notifications and reports each Notify.
// --portal-color-scheme owns org.freedesktop.portal.Desktop and answers the
// appearance colour scheme N. One JSON object a line on stdout ("ready" once
// every name is owned); commands, one JSON object a line, on stdin:
//   {"cmd":"layout"}           -> {"event":"layout","items":[{"id","type","label","enabled"}...]}
//   {"cmd":"icon"}             -> {"event":"icon","width","height","centre":[a,r,g,b]}
//   {"cmd":"click","index":n}  -> clicks the n-th entry of the menu -> {"event":"clicked","ok"}
// Ends when stdin closes.
#include <gio/gio.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

// The bus callbacks and the stdin handler share these globals without a lock, because they all run
// on the thread of this one main loop.
GMainLoop* g_loop = nullptr;
GDBusConnection* g_bus = nullptr;
std::string g_item_service;   // bus name of the registered item
// Used when an item registers with a bus name; an item that registers with an object path replaces
// it.
std::string g_item_path = "/StatusNotifierItem";
// Input that has not yet been ended by a newline, kept between calls of on_stdin.
std::string g_stdin_buffer;
guint32 g_color_scheme = 0;
// own() raises the first count and each acquired name the second; "ready" is printed when they
// meet.
int g_names_wanted = 0;
int g_names_owned = 0;

// The flush matters because stdout is fully buffered on a pipe, and a test waiting for a line
// would otherwise not see it.
void emit(const json& line) {
    std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Takes over `error` and frees it, so a caller must not touch it afterwards.
std::string take_message(GError* error) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return message;
}

// Blocks for up to three seconds. The caller owns the returned value and must unref it; on null
// the failure has already been printed, so callers just give up.
GVariant* get_item_property(const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_bus, g_item_service.c_str(), g_item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        3000, nullptr, &error);
    if (!reply) {
        emit({{"event", "error"}, {"what", name}, {"message", take_message(error)}});
        return nullptr;
    }
    GVariant* value = nullptr;
    // Unpacks the variant that Get wraps around every property. The value has its own reference
    // and outlives the reply.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// Only the first pixmap is examined; "count" tells how many the item offers. Without a pixmap the
// line has no size and no centre.
void report_icon() {
    GVariant* pixmaps = get_item_property("IconPixmap");
    if (!pixmaps) return;
    json out{{"event", "icon"}, {"count", g_variant_n_children(pixmaps)}};
    if (g_variant_n_children(pixmaps) > 0) {
        gint32 width = 0, height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
        gsize size = 0;
        // Points into `bytes`, so the pixel has to be copied into `out` before that is released.
        const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
        out["width"] = width;
        out["height"] = height;
        out["bytes"] = size;
        // Four bytes a pixel, rows from the top: for 22 by 22 this is (11 * 22 + 11) * 4 = 1012,
        // within 1936 bytes.
        const gsize centre = gsize((height / 2) * width + width / 2) * 4;
        // If the array is shorter than its size claims, "centre" is left out instead of being read
        // past the end.
        if (centre + 4 <= size) {
            out["centre"] = {data[centre], data[centre + 1], data[centre + 2], data[centre + 3]};
        }
        g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);
    emit(out);
}

std::optional<std::string> menu_path() {
    GVariant* menu = get_item_property("Menu");
    if (!menu) return std::nullopt;
    // Copied before the unref, since the text belongs to the variant.
    std::string path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    return path;
}

// The first level of the menu: (id, properties) in order.
std::optional<json> read_layout() {
    // The path is asked for anew each time, so a menu the item has moved is still found.
    auto path = menu_path();
    if (!path) return std::nullopt;
    GError* error = nullptr;
    // Asks from the root entry, 0, with no depth limit, -1, and an empty name list, which stands
    // for all properties. Deeper levels arrive too but are skipped below.
    GVariant* reply = g_dbus_connection_call_sync(
        g_bus, g_item_service.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (!reply) {
        emit({{"event", "error"}, {"what", "GetLayout"}, {"message", take_message(error)}});
        return std::nullopt;
    }
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    // Member 2 of the root is its list of children, after the id and the properties.
    GVariant* children = g_variant_get_child_value(root, 2);
    json items = json::array();
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child is boxed in a variant of its own, which must be opened before its members can
        // be read. Both references are dropped at the end of the round.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
        // An item may leave out properties that have their default value, so the entry starts with
        // the defaults and only what was sent overwrites them.
        json item{{"id", id}, {"type", "standard"}, {"label", ""}, {"enabled", true}};
        GVariantIter iter;
        g_variant_iter_init(&iter, props);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed from `props`, but each value comes with a reference that the loop
        // body must release.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            if (std::strcmp(key, "type") == 0) item["type"] = g_variant_get_string(value, nullptr);
            if (std::strcmp(key, "label") == 0) item["label"] = g_variant_get_string(value, nullptr);
            if (std::strcmp(key, "enabled") == 0) item["enabled"] = g_variant_get_boolean(value) != FALSE;
            g_variant_unref(value);
        }
        items.push_back(item);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return items;
}

// `index` counts every first-level entry, separators included, just as "layout" lists them. The
// layout is read again here, so that the index is turned into an id the menu uses now. A failed
// read prints its own "error" line before the "clicked" one.
void click(std::size_t index) {
    auto items = read_layout();
    auto path = menu_path();
    if (!items || !path || index >= items->size()) {
        emit({{"event", "clicked"}, {"ok", false}});
        return;
    }
    GError* error = nullptr;
    // The item is told by id, not by position. "ok" means that it answered the call, not that
    // whatever the click starts has finished.
    GVariant* reply = g_dbus_connection_call_sync(
        g_bus, g_item_service.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", (*items)[index]["id"].get<gint32>(), "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (!reply) {
        emit({{"event", "clicked"}, {"ok", false}, {"message", take_message(error)}});
        return;
    }
    g_variant_unref(reply);
    emit({{"event", "clicked"}, {"ok", true}});
}

void handle_command(const std::string& line) {
    // Parsing without exceptions turns a malformed line into a discarded value, which is no
    // object; such a line is dropped without an answer.
    json command = json::parse(line, nullptr, false);
    if (!command.is_object()) return;
    const std::string cmd = command.value("cmd", "");
    // Every command talks to the registered item, so a test has to wait for "registered" before it
    // sends one.
    if (g_item_service.empty()) {
        emit({{"event", "error"}, {"what", cmd}, {"message", "no item registered"}});
        return;
    }
    if (cmd == "layout") {
        if (auto items = read_layout()) emit({{"event", "layout"}, {"items", *items}});
    } else if (cmd == "icon") {
        report_icon();
    } else if (cmd == "click") {
        // Without an "index" the first entry is clicked.
        click(command.value("index", 0u));
    }
}

gboolean on_stdin(gint fd, GIOCondition, gpointer) {
    char chunk[4096];
    // One read per wake-up: the loop calls again while input remains, so this does not wait for
    // more and hold up the bus callbacks.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of input and a read error both end the program; an unfinished last line is not run.
    if (n <= 0) {
        g_main_loop_quit(g_loop);
        return G_SOURCE_REMOVE;
    }
    g_stdin_buffer.append(chunk, std::size_t(n));
    // A chunk can hold several commands or a part of one. Whole lines are handled in order, and
    // the rest waits in the buffer for the next chunk.
    for (auto end = g_stdin_buffer.find('\n'); end != std::string::npos; end = g_stdin_buffer.find('\n')) {
        std::string line = g_stdin_buffer.substr(0, end);
        g_stdin_buffer.erase(0, end + 1);
        handle_command(line);
    }
    return G_SOURCE_CONTINUE;
}

void on_new_icon(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {
    emit({{"event", "new-icon"}});
}

void watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item may register with a bus name or with only an object path. For "/org/app/Item"
        // sent by ":1.42", the service becomes ":1.42" and the path the given text.
        if (service[0] == '/') {
            g_item_service = sender;
            g_item_path = service;
        } else {
            g_item_service = service;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Limited to signals from the item's bus name, on whatever object path it sends them.
        g_dbus_connection_signal_subscribe(g_bus, g_item_service.c_str(), "org.kde.StatusNotifierItem", "NewIcon",
                                           nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_new_icon, nullptr,
                                           nullptr);
        emit({{"event", "registered"}, {"service", service}});
        return;
    }
    // Registering a host needs no action, only the empty reply the caller waits for.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer) {
    // The fake is itself the panel, so it reports a host from the start; an item can check this
    // before it decides to show itself.
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    const gchar* none[] = {nullptr};
    if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
        const gchar* items[] = {g_item_service.c_str(), nullptr};
        // A length of -1 means that the list ends at its null pointer. Only the latest registered
        // item is kept, so the list has one entry or none.
        return g_variant_new_strv(g_item_service.empty() ? none : items, -1);
    }
    return nullptr;
}

void notifications_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    // Starts at 1 because 0 is not a valid notification id.
    static guint32 next_id = 1;
    if (std::strcmp(method, "Notify") == 0) {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // The strings are borrowed from `parameters`; the three null pointers skip the actions,
        // the hints and the timeout.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                      nullptr);
        // Printed before the reply, so a test can read the line no later than the application
        // learns the id.
        emit({{"event", "notify"}, {"app_name", app}, {"summary", summary}, {"body", body}});
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
    } else if (std::strcmp(method, "GetCapabilities") == 0) {
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (std::strcmp(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tovalo", "1", "1.2"));
    } else {
        // CloseNotification ends up here and gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

void portal_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const gchar *space = nullptr, *key = nullptr;
    // GDBus checks a call against the XML before it comes here, and Read is the interface's one
    // method, so the two strings are there.
    g_variant_get(parameters, "(&s&s)", &space, &key);
    if (std::strcmp(method, "Read") == 0 && std::strcmp(space, "org.freedesktop.appearance") == 0 &&
        std::strcmp(key, "color-scheme") == 0) {
        // As older portals answer: the value inside one more variant.
        GVariant* inner = g_variant_new_variant(g_variant_new_uint32(g_color_scheme));
        // "(v)" adds the outer variant. For scheme 1 the reply is (<<uint32 1>>,), and a client
        // has to unwrap it twice.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", inner));
        return;
    }
    // Any other setting is refused by name, so that a client can fall back to its own default.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "not found");
}

// GDBus checks incoming calls against this text, so a method must be declared here before a
// handler can see it. main() picks the interfaces by position (0, 1, 2), so their order must not
// change without it.
constexpr const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  </interface>
</node>)XML";

void own(const char* name) {
    ++g_names_wanted;
    // DO_NOT_QUEUE makes a name that is already taken fail at once instead of waiting for its
    // owner to leave.
    g_bus_own_name_on_connection(
        g_bus, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer) {
            // Runs from the main loop, which starts after every own() call in main(), so the
            // wanted count is complete by then. Without any option no name is owned and "ready"
            // does not appear.
            if (++g_names_owned == g_names_wanted) emit({{"event", "ready"}});
        },
        +[](GDBusConnection*, const gchar* lost, gpointer) {
            // Reached when the name cannot be had or is lost later. In the first case the counts
            // do not meet and "ready" stays out.
            emit({{"event", "error"}, {"what", "name"}, {"message", lost}});
        },
        nullptr, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    bool watcher = false, notifications = false, portal = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--watcher") == 0) watcher = true;
        if (std::strcmp(argv[i], "--notifications") == 0) notifications = true;
        // The option counts only with a value after it, and ++i below steps over that value.
        if (std::strcmp(argv[i], "--portal-color-scheme") == 0 && i + 1 < argc) {
            portal = true;
            g_color_scheme = guint32(std::stoul(argv[++i]));
        }
    }
    GError* error = nullptr;
    g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!g_bus) {
        emit({{"event", "error"}, {"what", "bus"}, {"message", take_message(error)}});
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &error);
    if (!info) return 1;
    // GDBus copies the vtable and keeps its own reference to the interface description, so a local
    // vtable is enough.
    auto serve = [&](const char* path, int index, GDBusInterfaceMethodCallFunc call, GDBusInterfaceGetPropertyFunc get) {
        GDBusInterfaceVTable vtable{call, get, nullptr, {}};
        g_dbus_connection_register_object(g_bus, path, info->interfaces[index], &vtable, nullptr, nullptr, nullptr);
    };
    if (watcher) serve("/StatusNotifierWatcher", 0, watcher_call, watcher_property);
    if (notifications) serve("/org/freedesktop/Notifications", 1, notifications_call, nullptr);
    if (portal) serve("/org/freedesktop/portal/desktop", 2, portal_call, nullptr);
    // Names are requested only after the objects are registered, so a client that sees a name
    // appear finds its object already there.
    if (watcher) own("org.kde.StatusNotifierWatcher");
    if (notifications) own("org.freedesktop.Notifications");
    if (portal) own("org.freedesktop.portal.Desktop");

    g_loop = g_main_loop_new(nullptr, FALSE);
    // The hang-up condition is watched as well, so that the closing of a pipe without further data
    // also wakes on_stdin, which then ends the loop.
    g_unix_fd_add(0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
    g_main_loop_run(g_loop);
    g_main_loop_unref(g_loop);
    g_dbus_node_info_unref(info);
    g_object_unref(g_bus);
    return 0;
}
