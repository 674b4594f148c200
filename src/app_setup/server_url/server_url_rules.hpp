// The rules a server URL must follow before the program talks to it: trimmed,
// parsed, an origin without credentials, path, query or fragment, and one of
// the supported Tovalo API origins. The answer is the normalised origin, or a
// CONFIG_ERROR naming the broken rule.
#pragma once

#include "error/app_error.hpp"

#include <string>
#include <string_view>

namespace tovalo::app_setup::server_url {

inline constexpr std::string_view kLocalServerVariable = "TOVALO_E2E_SERVER_URL";

// The two regional API origins over https (any port), and, in debug builds
// while TOVALO_E2E_SERVER_URL is set, localhost, 127.0.0.1 and [::1] over http
// or https. Release builds never accept a loopback server: a plain-http local
// origin would otherwise receive the sign-in and the app token.
Result<std::string> normalize_selected_server_url(std::string_view url);
Result<std::string> normalize_selected_server_url_for_build(std::string_view url, bool debug_build);

} // namespace tovalo::app_setup::server_url
