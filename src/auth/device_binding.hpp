// Recognises the product server's answer that a token is bound to another
// device (or to no device): such a token cannot be repaired by a refresh.
#pragma once

#include <string_view>

namespace tovalo::auth {

// True when the text, lower-cased, contains one of the server's binding
// failures: "device binding validation failed", "device id mismatch",
// "token binding validation failed" or "missing x-token-binding header".
bool contains_device_binding_mismatch(std::string_view text);

} // namespace tovalo::auth
