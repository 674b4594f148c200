// The device binding headers of authenticated requests to the product server.
#pragma once

#include "error/app_error.hpp"

namespace tovalo::platform::net {
struct HttpRequest;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::auth::header_utils {

// Adds "X-Device-ID" and then "X-Token-Binding", both the device id, after
// the headers already there. Fails with the device id's error, and the
// caller then drops the request unsent. An id that is no legal header value
// (a line break, say) makes the HTTP client refuse the request unsent.
Result<void> apply_device_binding_headers(platform::net::HttpRequest& request, const platform::shell::AppHandle& app);

} // namespace tovalo::auth::header_utils
