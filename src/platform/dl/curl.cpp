// libcurl's functions, opened on the first request: start-up sends none, and
// libcurl with its TLS, LDAP, SSH and RTMP libraries is megabytes the program
// would otherwise map and relocate at every start.
#include "platform/dl/libraries.hpp"

#include <curl/curl.h>

#include <cstdarg>

namespace dl = tovalo::platform::dl;

constinit dl::OnDemandLibrary dl::libcurl(TOVALO_LIBCURL);

TOVALO_FORWARD(dl::libcurl, CURLcode, curl_global_init, (long flags), (flags))
TOVALO_FORWARD(dl::libcurl, const char*, curl_easy_strerror, (CURLcode code), (code))
TOVALO_FORWARD(dl::libcurl, CURL*, curl_easy_init, (void), ())
TOVALO_FORWARD(dl::libcurl, void, curl_easy_cleanup, (CURL * curl), (curl))
TOVALO_FORWARD(dl::libcurl, void, curl_easy_reset, (CURL * curl), (curl))
TOVALO_FORWARD(dl::libcurl, CURLcode, curl_easy_perform, (CURL * curl), (curl))
TOVALO_FORWARD(dl::libcurl, struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* data),
               (list, data))
TOVALO_FORWARD(dl::libcurl, void, curl_slist_free_all, (struct curl_slist * list), (list))
TOVALO_FORWARD(dl::libcurl, CURLU*, curl_url, (void), ())
TOVALO_FORWARD(dl::libcurl, void, curl_url_cleanup, (CURLU * handle), (handle))
TOVALO_FORWARD(dl::libcurl, CURLUcode, curl_url_set,
               (CURLU * handle, CURLUPart what, const char* part, unsigned int flags), (handle, what, part, flags))
TOVALO_FORWARD(dl::libcurl, CURLUcode, curl_url_get,
               (CURLU * handle, CURLUPart what, char** part, unsigned int flags), (handle, what, part, flags))
TOVALO_FORWARD(dl::libcurl, void, curl_free, (void* p), (p))

// The two variadic functions take one argument after the option, of the type
// the option's number range names (curl.h, CURLOPTTYPE_* and CURLINFO_*), and
// pass it on as that type. The last named parameter is an enumeration, which
// the standard's wording does not cover for va_start; the ABI passes it as
// the int it is, and va_start needs only its place.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
namespace {

constinit dl::ForwardedFunction tovalo_forwarded_curl_easy_setopt(dl::libcurl, "curl_easy_setopt");
const dl::ForwardedFunction::Listed tovalo_listed_curl_easy_setopt(tovalo_forwarded_curl_easy_setopt);
constinit dl::ForwardedFunction tovalo_forwarded_curl_easy_getinfo(dl::libcurl, "curl_easy_getinfo");
const dl::ForwardedFunction::Listed tovalo_listed_curl_easy_getinfo(tovalo_forwarded_curl_easy_getinfo);

} // namespace

extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const auto bound = reinterpret_cast<decltype(&::curl_easy_setopt)>(tovalo_forwarded_curl_easy_setopt.address());
    va_list arguments;
    va_start(arguments, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT) code = bound(curl, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT) code = bound(curl, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T) code = bound(curl, option, va_arg(arguments, void (*)()));
    else if (option < CURLOPTTYPE_BLOB) code = bound(curl, option, va_arg(arguments, curl_off_t));
    else code = bound(curl, option, va_arg(arguments, void*));
    va_end(arguments);
    return code;
}

// Every CURLINFO_* answer is written through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const auto bound = reinterpret_cast<decltype(&::curl_easy_getinfo)>(tovalo_forwarded_curl_easy_getinfo.address());
    va_list arguments;
    va_start(arguments, info);
    void* answer = va_arg(arguments, void*);
    va_end(arguments);
    return bound(curl, info, answer);
}
#pragma clang diagnostic pop
