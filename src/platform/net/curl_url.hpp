// libcurl's URL parser held for one parse, so that the URL rules and the HTTP
// client read URLs the same way curl sends them. Include from .cpp files only.
#pragma once

#include "error/app_error.hpp"
#include "platform/dl/libraries.hpp"

#include <curl/curl.h>

#include <optional>
#include <string>
#include <utility>

namespace tovalo::platform::net {

class CurlUrl {
public:
    // A parser, or the error of libcurl that cannot be opened (naming it,
    // as dl::libcurl.require() gives it) or had no memory for the handle: a
    // URL that no parser read is never judged as a URL that cannot be read.
    static Result<CurlUrl> open() {
        TRY(dl::libcurl.require());
        CURLU* handle = curl_url();
        if (!handle) return Err(AppError::initialization_error("libcurl had no memory for a URL handle"));
        return CurlUrl(handle);
    }
    CurlUrl(CurlUrl&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    CurlUrl& operator=(CurlUrl&&) = delete;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    ~CurlUrl() {
        if (handle_) curl_url_cleanup(handle_);
    }

    // False when curl cannot read `url`.
    bool set(const std::string& url, unsigned flags = 0) {
        return curl_url_set(handle_, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK;
    }
    // One part as curl gives it; nothing when the URL has none.
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(handle_, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    }

private:
    explicit CurlUrl(CURLU* handle) : handle_(handle) {}
    CURLU* handle_;
};

} // namespace tovalo::platform::net
