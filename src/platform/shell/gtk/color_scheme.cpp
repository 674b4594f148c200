/*
 * Asks the desktop portal over the session bus for the preferred color scheme and maps the answer
 * to a window theme. No bus, no reply in time or an unexpected type gives nullopt, just as no
 * stated preference does.
 */
#include "platform/shell/gtk/color_scheme.hpp"

#include <gio/gio.h>

namespace tovalo::platform::shell::gtk {

std::optional<WindowTheme> portal_color_scheme() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;
    // The call blocks its thread for at most this long.
    const int wait_ms = int(std::chrono::milliseconds(kPortalAnswerWait).count());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, wait_ms, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    // Older portals wrap the value in one more variant.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        // The inner value has its own reference, so the wrapper can be released first.
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    std::optional<WindowTheme> theme;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(value);
        // Other values, such as 0, leave the theme unset.
        if (scheme == 1) theme = WindowTheme::Dark;
        if (scheme == 2) theme = WindowTheme::Light;
    }
    if (value) g_variant_unref(value);
    return theme;
}

} // namespace tovalo::platform::shell::gtk
