#include "platform/shell/services/url_rules.hpp"

#include "platform/net/curl_url.hpp"
#include "platform/text/ascii.hpp"
#include "platform/url/whatwg_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace tovalo::platform::shell::services {

namespace {

constexpr std::size_t kMaxUrlBytes = 8192;

// The parts of a web URL that the rules look at, each lower-cased where the
// comparison ignores case.
struct WebUrl {
    std::string scheme;
    std::string host;
    std::optional<std::string> port; // as written; absent for the default
    bool has_user_info = false;
    bool has_path = false; // anything beyond "/"
    bool has_query = false;
    bool has_fragment = false;
};

std::string lower(std::string text) {
    for (auto& c : text) c = text::ascii_lower(c);
    return text;
}

bool has_control_or_space(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f;
    });
}

// `u`: a parser the caller opened, so that libcurl that cannot be opened
// reaches the caller as that error, never as a URL that cannot be read.
Result<WebUrl> parse_web_url(net::CurlUrl& u, std::string_view text) {
    if (text.size() > kMaxUrlBytes) {
        return Err(AppError::invalid_argument(fmt::format("The URL is longer than {} bytes", kMaxUrlBytes)));
    }
    if (has_control_or_space(text)) {
        return Err(AppError::invalid_argument("The URL holds white space or a control character"));
    }
    // No default scheme and no guessing: "example.com" is not a URL.
    if (!u.set(std::string(text), CURLU_NON_SUPPORT_SCHEME)) {
        return Err(AppError::invalid_argument("The URL cannot be read"));
    }
    WebUrl url;
    url.scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
    url.host = lower(u.get(CURLUPART_HOST).value_or(""));
    url.port = u.get(CURLUPART_PORT);
    url.has_user_info = u.get(CURLUPART_USER).has_value() ||
                        u.get(CURLUPART_PASSWORD).has_value() ||
                        u.get(CURLUPART_OPTIONS).has_value() ||
                        std::string_view(text).substr(0, text.find_first_of("/?#", text.find("//") + 2))
                                .find('@') != std::string_view::npos;
    const auto path = u.get(CURLUPART_PATH);
    url.has_path = path && *path != "/" && !path->empty();
    url.has_query = u.get(CURLUPART_QUERY).has_value();
    url.has_fragment = u.get(CURLUPART_FRAGMENT).has_value();
    if (url.host.empty()) return Err(AppError::invalid_argument("The URL has no host"));
    return url;
}

// A DNS name of lower-case letters, digits and hyphens whose last label
// begins with a letter: curl reads numbers ("127.1", "0x7f.1") as IPv4
// addresses and rewrites them, and no label here can be one.
bool is_plain_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t label_start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '.') {
            const char c = host[i];
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
            continue;
        }
        if (i == label_start || i - label_start > 63) return false;
        if (i == host.size() && !(host[label_start] >= 'a' && host[label_start] <= 'z')) return false;
        label_start = i + 1;
    }
    return true;
}

// An origin that is already written the way normalize_origin gives it, with
// a plain host name: it is its own normal form. curl reads such a text part
// for part as it is written, as the browser rules do; start-up builds its
// scopes of the program's own servers from such origins without loading
// libcurl.
std::optional<std::string> written_normal_origin(std::string_view text) {
    const auto parsed = url::parse(text);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
    if (!parsed->username.empty() || !parsed->password.empty() || !parsed->host || parsed->query ||
        parsed->fragment || parsed->opaque_path || parsed->path_text() != "/")
        return std::nullopt;
    if (!is_plain_host_name(*parsed->host) || (parsed->port && *parsed->port == 0)) return std::nullopt;
    std::string normal = parsed->port ? fmt::format("{}://{}:{}", parsed->scheme, *parsed->host, *parsed->port)
                                      : fmt::format("{}://{}", parsed->scheme, *parsed->host);
    if (normal != text) return std::nullopt;
    return normal;
}

std::string origin_text(const WebUrl& url) {
    const bool default_port = !url.port || (url.scheme == "https" && *url.port == "443") ||
                              (url.scheme == "http" && *url.port == "80");
    return default_port ? fmt::format("{}://{}", url.scheme, url.host)
                        : fmt::format("{}://{}:{}", url.scheme, url.host, *url.port);
}

// The scheme of an absolute URL (RFC 3986: a letter, then letters, digits,
// "+", "-" or "."), lower-cased; nothing when the text does not begin with one.
std::optional<std::string> leading_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto scheme = text.substr(0, colon);
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(scheme.front())) return std::nullopt;
    for (char c : scheme) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return lower(std::string(scheme));
}

} // namespace

Result<std::string> check_opener_url(std::string_view url) {
    const auto refused = [&](std::string_view why) {
        return Err(AppError::security_error(fmt::format("Refused to open the URL: {}", why)));
    };
    if (url.size() > kMaxUrlBytes) return refused(fmt::format("it is longer than {} bytes", kMaxUrlBytes));
    if (has_control_or_space(url)) return refused("it holds white space or a control character");
    const auto scheme = leading_scheme(url);
    if (!scheme) return refused("it is not an absolute URL");
    if (*scheme == "mailto" || *scheme == "tel") {
        if (url.size() == scheme->size() + 1) return refused(fmt::format("the {} URL is empty", *scheme));
        return std::string(url);
    }
    if (*scheme != "http" && *scheme != "https") {
        return refused(fmt::format("the scheme \"{}\" is not one of mailto, tel, http and https", *scheme));
    }
    auto parser = TRY(net::CurlUrl::open());
    auto parsed = parse_web_url(parser, url);
    if (!parsed) return refused(parsed.error().detail());
    if (parsed->has_user_info) return refused("it carries user information");
    return std::string(url);
}

Result<std::string> normalize_origin(std::string_view origin) {
    if (auto normal = written_normal_origin(origin)) return std::move(*normal);
    auto parser = TRY(net::CurlUrl::open());
    auto parsed = parse_web_url(parser, origin);
    if (!parsed) return Err(AppError::invalid_argument(fmt::format("\"{}\" is not an origin: {}", origin,
                                                                   parsed.error().detail())));
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return Err(AppError::invalid_argument(fmt::format("\"{}\" is not an http or https origin", origin)));
    }
    if (parsed->has_user_info || parsed->has_path || parsed->has_query || parsed->has_fragment) {
        return Err(AppError::invalid_argument(
            fmt::format("\"{}\" is not an origin: it holds more than scheme, host and port", origin)));
    }
    return origin_text(*parsed);
}

Result<FetchScope> FetchScope::create(const std::vector<std::string>& origins) {
    FetchScope scope;
    for (const auto& origin : origins) scope.origins_.push_back(TRY(normalize_origin(origin)));
    return scope;
}

Result<std::string> FetchScope::check(std::string_view url) const {
    const auto refused = [&](std::string_view why) {
        return Err(AppError::security_error(fmt::format("Refused to fetch the URL: {}", why)));
    };
    auto parser = TRY(net::CurlUrl::open());
    auto parsed = parse_web_url(parser, url);
    if (!parsed) return refused(parsed.error().detail());
    if (parsed->scheme != "https" && parsed->scheme != "http") return refused("only https URLs are allowed");
    if (parsed->has_user_info) return refused("it carries user information");
    const std::string origin = origin_text(*parsed);
    if (std::find(origins_.begin(), origins_.end(), origin) == origins_.end()) {
        if (parsed->scheme != "https") return refused("only https URLs are allowed");
        return refused(fmt::format("{} is not an allowed server", origin));
    }
    return std::string(url);
}

} // namespace tovalo::platform::shell::services
