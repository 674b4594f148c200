/*
 * Turns user or stored text into a bare server origin, or refuses it with a config error for the
 * first rule broken. The text is trimmed and parsed once, and the later checks work on the parsed
 * parts, not on the raw string. Which hosts pass depends on the production list, the build kind
 * and an environment variable read anew on each call.
 */
#include "app_setup/server_url/server_url_rules.hpp"

#include "app_setup/server_url/production_origins.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/whatwg_url.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tovalo::app_setup::server_url {

namespace {

#ifdef NDEBUG
constexpr bool kUrlRulesDebugBuild = false;
#else
constexpr bool kUrlRulesDebugBuild = true;
#endif

constexpr std::array<std::string_view, 3> kLoopbackHosts{"localhost", "127.0.0.1", "[::1]"};

// Only presence and valid UTF-8 count; the variable's value is not compared with the URL being
// checked.
bool local_server_variable_set() {
    const char* raw = std::getenv(std::string(kLocalServerVariable).c_str());
    return raw && platform::text::is_valid_utf8(raw);
}

// The host of a production origin ("https://eu.api.tovalo.app" -> "eu.api.tovalo.app").
bool is_production_host(std::string_view host) {
    for (auto origin : app_setup::server_url::kProductionOrigins) {
        const auto at = origin.find("://");
        if (origin.substr(at + 3) == host) return true;
    }
    return false;
}

// The parser gives no reason of its own; name the usual one.
std::string parse_failure_reason(std::string_view text) {
    const auto colon = text.find(':');
    const bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                            text.substr(0, colon).find_first_of("/?#") == std::string_view::npos;
    return has_scheme ? "invalid URL syntax" : "relative URL without a base";
}

AppError refuse(std::string_view message) { return AppError::config_error(std::string(message)); }

} // namespace

Result<std::string> normalize_selected_server_url(std::string_view url) {
    return normalize_selected_server_url_for_build(url, kUrlRulesDebugBuild);
}

Result<std::string> normalize_selected_server_url_for_build(std::string_view url, bool debug_build) {
    const bool local_allowed = debug_build && local_server_variable_set();
    const auto trimmed = utils::text::trim(url);
    if (trimmed.empty()) return Err(refuse("Server URL cannot be empty"));
    auto parsed = platform::url::parse(trimmed);
    if (!parsed) return Err(refuse(fmt::format("Invalid server URL: {}", parse_failure_reason(trimmed))));
    if (!parsed->username.empty() || !parsed->password.empty())
        return Err(refuse("Server URL must not include credentials"));
    // The URL standard gives a bare https origin the path "/", so an address with or without the
    // final slash passes here.
    if (parsed->opaque_path || parsed->path_text() != "/" || parsed->query || parsed->fragment)
        return Err(refuse("Server URL must be an origin without path, query, or fragment"));
    if (!parsed->host || parsed->host->empty()) return Err(refuse("Server URL must include a host"));
    const std::string& host = *parsed->host;
    // Production hosts are tested first, so plain http to them is refused in debug builds too. The
    // comparison is exact: a longer name that merely contains a production host does not match.
    if (is_production_host(host)) {
        if (parsed->scheme != "https") return Err(refuse("Production server URL must use https"));
    } else if (local_allowed && std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(), host) != kLoopbackHosts.end()) {
        if (parsed->scheme != "http" && parsed->scheme != "https")
            return Err(refuse("Local server URL must use http or https"));
    } else {
        return Err(refuse("Server URL must be a supported Tovalo API origin"));
    }
    std::string origin = fmt::format("{}://{}", parsed->scheme, host);
    if (parsed->port) origin += fmt::format(":{}", *parsed->port);
    return origin;
}

} // namespace tovalo::app_setup::server_url
