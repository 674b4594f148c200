// The rules a server URL must follow before the program talks to it: trimmed,
// parsed, an origin without credentials, path, query or fragment, and one of
// the supported Tovalo API origins. The answer is the normalised origin, or a
// CONFIG_ERROR naming the broken rule.
//
// Until the settings commands are built, a placeholder answers NOT_IMPLEMENTED
// "The server URL rules are not available yet.".
#pragma once

#include "error/app_error.hpp"

#include <string>
#include <string_view>

namespace tovalo::commands::settings {

Result<std::string> normalize_selected_server_url(std::string_view url);

} // namespace tovalo::commands::settings
