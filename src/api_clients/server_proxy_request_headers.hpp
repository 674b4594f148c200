// The headers that name the desktop to the product server on its
// authenticated requests, after the token and the device binding.
#pragma once

#include <string_view>

namespace tovalo::api_clients {

// The product's public website, sent as the referrer of the product server's requests.
inline constexpr std::string_view kProductWebsite = "https://tovalo.app";
inline constexpr std::string_view kProductTitle = "Tovalo Desktop";

} // namespace tovalo::api_clients
