// libcurl's URL parser held for one parse, so that the URL rules and the HTTP
// client read URLs the same way curl sends them. Include from .cpp files only.
#pragma once

#include "platform/net/curl_api.hpp"

#include <optional>
#include <string>

namespace tovalo::platform::net {

struct CurlUrl {
    // Null when libcurl cannot be loaded (load_curl() logs why) or had no
    // memory for the handle: then no URL reads.
    CURLU* handle = load_curl() ? curl().url() : nullptr;
    CurlUrl() = default;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    ~CurlUrl() {
        if (handle) curl().url_cleanup(handle);
    }

    // False when curl cannot read `url` (or had no memory for the handle).
    bool set(const std::string& url, unsigned flags = 0) {
        return handle && curl().url_set(handle, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK;
    }
    // One part as curl gives it; nothing when the URL has none.
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* value = nullptr;
        if (!handle || curl().url_get(handle, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl().free(value);
        return out;
    }
};

} // namespace tovalo::platform::net
