// Which URLs the pages may hand to the desktop: the opener takes mailto:,
// tel:, http: and https: only; the page's HTTP fetch takes only URLs of an
// allowed origin (exact scheme, host and port, no user information). URLs are
// read with libcurl's URL parser, the one the HTTP client sends with, so the
// check and the request never disagree about the host. Where libcurl cannot
// be opened, a check that needs its parser fails with libcurl's own error
// (dl::libcurl), not as a refusal of the URL.
#pragma once

#include "error/app_error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell::services {

// The URL as the opener may pass it on, or an error naming why it is refused.
Result<std::string> check_opener_url(std::string_view url);

// "scheme://host[:port]" in lower case with the scheme's default port left
// out, or an error for a text that is not an origin (path, query, fragment or
// user information present, no host).
Result<std::string> normalize_origin(std::string_view origin);

// The origins that the page's HTTP fetch may reach.
class FetchScope {
public:
    FetchScope() = default;
    // Each entry is an origin ("https://eu.example.com"); an entry that is not
    // one is an error naming it.
    static Result<FetchScope> create(const std::vector<std::string>& origins);

    // The URL when it is allowed, else an error naming the rule it broke.
    Result<std::string> check(std::string_view url) const;
    const std::vector<std::string>& origins() const { return origins_; }

private:
    std::vector<std::string> origins_;
};

} // namespace tovalo::platform::shell::services
