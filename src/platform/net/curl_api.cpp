#include "platform/net/curl_api.hpp"

#include "platform/dl/shared_library.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <mutex>

namespace tovalo::platform::net {

namespace {

// The run-time name of the libcurl that the headers describe (its soname).
constexpr const char* kCurlLibrary = "libcurl.so.4";
constexpr std::string_view kCurlLogTarget = "app::platform::net::curl";

CurlApi curl_table{};

Result<void> open_curl() {
    const auto failed = [](std::string_view why) {
        return Err(AppError::http_error(fmt::format("Failed to load libcurl ({}): {}", kCurlLibrary, why)));
    };
    auto library = dl::open_library(kCurlLibrary);
    if (!library) return failed(library.error());
    dl::SymbolBinder bind(*library);
    bind.bind(curl_table.global_init, "curl_global_init");
    bind.bind(curl_table.easy_strerror, "curl_easy_strerror");
    bind.bind(curl_table.easy_init, "curl_easy_init");
    bind.bind(curl_table.easy_cleanup, "curl_easy_cleanup");
    bind.bind(curl_table.easy_reset, "curl_easy_reset");
    bind.bind(curl_table.easy_setopt, "curl_easy_setopt");
    bind.bind(curl_table.easy_perform, "curl_easy_perform");
    bind.bind(curl_table.easy_getinfo, "curl_easy_getinfo");
    bind.bind(curl_table.slist_append, "curl_slist_append");
    bind.bind(curl_table.slist_free_all, "curl_slist_free_all");
    bind.bind(curl_table.url, "curl_url");
    bind.bind(curl_table.url_cleanup, "curl_url_cleanup");
    bind.bind(curl_table.url_set, "curl_url_set");
    bind.bind(curl_table.url_get, "curl_url_get");
    bind.bind(curl_table.free, "curl_free");
    if (!bind.error().empty()) return failed(bind.error());
    return {};
}

} // namespace

Result<const CurlApi*> load_curl() {
    static std::once_flag once;
    static Result<void> opened;
    std::call_once(once, [] {
        opened = open_curl();
        if (!opened) LOG_ERROR(kCurlLogTarget, "{}", opened.error().detail());
    });
    if (!opened) return Err(opened.error());
    return &curl_table;
}

const CurlApi& curl() { return curl_table; }

} // namespace tovalo::platform::net
