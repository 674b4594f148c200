#include "platform/shell/gtk/embedded_assets.hpp"

#include <gio/gio.h>

#include <mutex>

extern "C" void tovalo_embedded_register_resource(void);

namespace tovalo::platform::shell::gtk {

namespace {

GBytes* lookup(std::string path) {
    // The bundle is registered explicitly: a constructor in a static library
    // would be dropped by the linker.
    static std::once_flag registered;
    std::call_once(registered, [] { tovalo_embedded_register_resource(); });
    // Through the global table, not tovalo_embedded_get_resource(): GLib
    // builds registered bundles lazily, and while one thread builds them
    // another one's get_resource() answers NULL (the first window then got no
    // bridge scripts). The table's lookup waits for the build under its lock.
    GError* error = nullptr;
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (error) g_error_free(error);
    return bytes;
}

} // namespace

GBytes* lookup_web_asset(std::string_view path) {
    return lookup("/app/tovalo/web/" + std::string(path));
}

std::string bridge_script(std::string_view name) {
    GBytes* bytes = lookup("/app/tovalo/bridge/" + std::string(name));
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
}

} // namespace tovalo::platform::shell::gtk
