// How every Gemini request's outcome is sorted into the client's errors.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string_view>

namespace tovalo::platform::net {
class HttpClient;
struct HttpRequest;
struct HttpResponse;
} // namespace tovalo::platform::net

namespace tovalo::api_clients::gemini_client {

struct GeminiFailureTexts {
    // "Gemini generateContent failed": followed by " with status {}: {}".
    std::string_view status_failure;
    // "Failed to parse Gemini response payload": followed by ": {}".
    std::string_view parse_failure;
};

// Sends the request once. A 2xx answer (or a 404 when `not_found_is_success`)
// comes back whole. HTTP_ERROR when the request failed before any response
// head; INVALID_RESPONSE_ERROR "{parse_failure}: {}" when a 2xx body was cut
// short or could not be read; EXTERNAL_SERVICE_ERROR "{status_failure} with
// status {}: {}" for any other status, an unreadable body left empty.
platform::async::Task<Result<platform::net::HttpResponse>> send_gemini_request(
    std::shared_ptr<platform::net::HttpClient> http, platform::net::HttpRequest request, GeminiFailureTexts texts,
    bool not_found_is_success = false);

// INVALID_RESPONSE_ERROR "{parse_failure}: {reason}".
AppError gemini_parse_failure(std::string_view parse_failure, const AppError& reason);

} // namespace tovalo::api_clients::gemini_client
