// libcurl's functions, opened on first use (platform/dl): start-up sends no
// request, and libcurl with its TLS, LDAP, SSH and RTMP libraries is megabytes
// the program would otherwise map and relocate at every start. Include from
// .cpp files only.
#pragma once

#include "error/app_error.hpp"

#include <curl/curl.h>

namespace tovalo::platform::net {

// The libcurl functions the program calls, by their names without "curl_".
struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
};

// Opens libcurl on the first call, once for the process (any thread); later
// calls give the same table or the same error, which names the library and
// the dynamic linker's reason (and is logged once). curl_global_init is not
// called here: the HTTP client calls it once before its first transfer.
Result<const CurlApi*> load_curl();

// The table, once load_curl() has succeeded in this process.
const CurlApi& curl();

} // namespace tovalo::platform::net
