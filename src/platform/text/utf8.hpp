// The UTF-8 primitives under the names the platform layers and everything
// above them use. They are defined under error (error/utf8.hpp), the one layer
// below the platform, since every AppError repairs its detail with them.
#pragma once

#include "error/utf8.hpp"

namespace tovalo::platform::text {

using error::append_utf8;
using error::decode_utf8;
using error::from_utf8_lossy;
using error::is_valid_utf8;
using error::kReplacementCharacter;

} // namespace tovalo::platform::text
