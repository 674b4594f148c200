// The shared HTTP client (libcurl over OpenSSL, peers verified). Requests are
// blocking: callers run them on the runtime's blocking pool, or await
// `send_async`, which does that for them. Each client has a connect time-out
// and a total time-out per request (10 s and 30 s unless configured); a
// request may set its own total time-out.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::platform::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // The total time-out of this request instead of the client's.
    std::optional<std::chrono::milliseconds> timeout;

    static HttpRequest get(std::string url);
    static HttpRequest post(std::string url);
    HttpRequest& header(std::string name, std::string value);
    // Sets the body to the JSON text and "Content-Type: application/json".
    HttpRequest& json(const nlohmann::json& value);
    HttpRequest& text_body(std::string body, std::string content_type);
};

struct HttpResponse {
    long status = 0;
    // Header lines of the final response, names as the server sent them.
    Headers headers;
    std::string body;

    bool is_success() const { return status >= 200 && status < 300; }
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // The body as JSON; AppError::JsonError when it is not JSON.
    Result<nlohmann::json> json() const;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    struct Options {
        std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
        std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    };

    static Result<std::shared_ptr<HttpClient>> create(Options options);
    static Result<std::shared_ptr<HttpClient>> create() { return create(Options{}); }

    const Options& options() const { return options_; }

    // Sends the request and returns the answer whatever its status. Transport
    // failures (refused, TLS, time-out) are AppError::HttpError with curl's
    // text; a header name or value holding CR, LF or NUL is refused unsent.
    Result<HttpResponse> send(const HttpRequest& request) const;

    // `send` on the runtime's blocking pool.
    async::Task<Result<HttpResponse>> send_async(HttpRequest request) const;

private:
    explicit HttpClient(Options options) : options_(options) {}
    Options options_;
};

} // namespace tovalo::platform::net
