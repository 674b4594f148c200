// The expiry of the app token, read from its "exp" claim without verifying
// anything: the refresh decides by it and the sign-in session stores it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::auth::token_introspection {

// The "exp" claim of a JWT in seconds since the Unix epoch (negative values
// included), or none: not three dot-separated parts, a payload that is not
// unpadded base64url or not JSON (each logged as a warning under
// "app::auth::token_introspection"), or no integer "exp" within 64 bits (not
// logged). The header and the signature are not read.
std::optional<std::int64_t> decode_exp(std::string_view token);

} // namespace tovalo::auth::token_introspection
