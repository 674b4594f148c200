// The web pages and the bridge scripts compiled into the program as one
// GResource bundle (generated at build time by glib-compile-resources).
// Internal to the GTK shell: includes GLib.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace tovalo::platform::shell::gtk {

// A page asset by its path inside the bundle ("index.html"); a new reference,
// or nullptr when there is no such asset.
GBytes* lookup_web_asset(std::string_view path);

// A bridge script by file name ("main_world.js"); empty when missing.
std::string bridge_script(std::string_view name);

} // namespace tovalo::platform::shell::gtk
