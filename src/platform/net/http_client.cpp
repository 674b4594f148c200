#include "platform/net/http_client.hpp"

#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/process/command.hpp"
#include "platform/text/ascii.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tovalo::platform::net {

namespace {

struct EasyHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

bool has_forbidden_char(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* headers = static_cast<Headers*>(user);
    std::string_view line(data, size * count);
    // A new status line starts the headers of the next response (redirects,
    // 100 Continue): keep only the final response's headers.
    if (line.starts_with("HTTP/")) {
        headers->clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
                s.remove_suffix(1);
            return s;
        };
        headers->emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

} // namespace

HttpRequest HttpRequest::get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

HttpRequest HttpRequest::post(std::string url) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    return r;
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

HttpRequest& HttpRequest::json(const nlohmann::json& value) {
    return text_body(platform::json::dump(value), "application/json");
}

HttpRequest& HttpRequest::text_body(std::string text, std::string content_type) {
    body = std::move(text);
    std::erase_if(headers, [](const auto& h) { return text::ascii_iequals(h.first, "Content-Type"); });
    headers.emplace_back("Content-Type", std::move(content_type));
    return *this;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return v;
    return std::nullopt;
}

Result<nlohmann::json> HttpResponse::json() const {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return Err(AppError::json_error(e.what()));
    }
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(Options options) {
    static std::once_flag once;
    static CURLcode init_code = CURLE_OK;
    std::call_once(once, [] {
        // A peer that closes its end must give an error, not end the program.
        process::ignore_sigpipe();
        init_code = curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    if (init_code != CURLE_OK)
        return Err(AppError::http_error(fmt::format("Failed to initialise libcurl: {}", curl_easy_strerror(init_code))));
    return std::shared_ptr<HttpClient>(new HttpClient(options));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    for (const auto& [name, value] : request.headers) {
        if (has_forbidden_char(name) || has_forbidden_char(value))
            return Err(AppError::http_error(
                fmt::format("Refused to send header \"{}\": names and values must not contain CR, LF or NUL",
                            std::string_view(name).substr(0, name.find_first_of(std::string_view("\r\n\0", 3))))));
        if (name.empty()) return Err(AppError::http_error("Refused to send a header without a name"));
    }

    EasyHandle easy;
    if (!easy.handle) return Err(AppError::http_error("Failed to create a libcurl handle"));
    CURL* h = easy.handle;
    char errbuf[CURL_ERROR_SIZE] = {0};
    HttpResponse response;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Only the web: no file://, no other scheme through a URL or a redirect.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    const auto total = request.timeout.value_or(options_.request_timeout);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        // A real POST, not a custom method: a 301, 302 or 303 answer is then
        // followed with a GET, as browsers do, instead of an empty POST.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        if (!request.body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        if (request.method == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    }
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        if (text::ascii_iequals(name, "Expect")) has_expect = true;
        // "Name;" is curl's form for a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        easy.headers = curl_slist_append(easy.headers, line.c_str());
    }
    // Without this, curl waits a second for "100 Continue" on larger bodies.
    if (!has_expect) easy.headers = curl_slist_append(easy.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        return Err(AppError::http_error(std::move(detail)));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

async::Task<Result<HttpResponse>> HttpClient::send_async(HttpRequest request) const {
    // Not a coroutine itself: GCC 12 mishandles a lambda capturing a coroutine
    // parameter inside a co_await expression.
    return async::spawn_blocking(
        [self = shared_from_this(), request = std::move(request)] { return self->send(request); });
}

} // namespace tovalo::platform::net
