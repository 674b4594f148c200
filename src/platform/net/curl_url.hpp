// libcurl's URL parser held for one parse, so that the URL rules and the HTTP
// client read URLs the same way curl sends them. Include from .cpp files only.
#pragma once

#include "platform/dl/libraries.hpp"

#include <curl/curl.h>

#include <optional>
#include <string>

namespace tovalo::platform::net {

struct CurlUrl {
    // Null when libcurl cannot be opened (its error is logged once) or had no
    // memory for the handle: then no URL reads.
    CURLU* handle = dl::libcurl.require() ? curl_url() : nullptr;
    CurlUrl() = default;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    ~CurlUrl() {
        if (handle) curl_url_cleanup(handle);
    }

    // False when curl cannot read `url` (or had no memory for the handle).
    bool set(const std::string& url, unsigned flags = 0) {
        return handle && curl_url_set(handle, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK;
    }
    // One part as curl gives it; nothing when the URL has none.
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* value = nullptr;
        if (!handle || curl_url_get(handle, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    }
};

} // namespace tovalo::platform::net
