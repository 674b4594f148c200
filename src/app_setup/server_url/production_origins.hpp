// The two regional product servers, fixed at build time. The server selection,
// the server URL rules and the pages' HTTP fetch scope all take them from here.
#pragma once

#include <array>
#include <string_view>

namespace tovalo::app_setup::server_url {

inline constexpr std::string_view kEuProductionOrigin = "https://eu.api.tovalo.app";
inline constexpr std::string_view kUsProductionOrigin = "https://us.api.tovalo.app";

inline constexpr std::array<std::string_view, 2> kProductionOrigins{kEuProductionOrigin, kUsProductionOrigin};

} // namespace tovalo::app_setup::server_url
