/*
 * Decides which addresses may be previewed and which content types and image bytes are accepted. A
 * URL is checked by scheme, credentials and host; a host that is an IP literal is judged at once,
 * while other names can only be judged once resolved, when validate_public_ip serves as the
 * default policy for each answer. IPv6 forms that carry an IPv4 address are unpacked and put
 * through the IPv4 table, so both families share one set of refused ranges. The checks keep no
 * state and report a refusal as an error value.
 */
#include "commands/web_page/security/validation.hpp"

#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tovalo::commands::web_page::security::validation {

namespace {

constexpr std::string_view kInvalidUrl = "Invalid web page URL.";
constexpr std::string_view kSchemeRefused = "Only http and https URLs can be previewed.";
constexpr std::string_view kCredentialsRefused = "URLs with embedded credentials cannot be previewed.";
constexpr std::string_view kHostMissing = "URL must include a host.";
constexpr std::string_view kImageBytesMismatch = "Image bytes do not match the declared content type.";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = platform::text::ascii_lower(c);
    return out;
}

AppError local_refused() { return AppError::invalid_argument(std::string(kLocalHostsRefused)); }

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. The network
    // must have its host bits clear, or the comparison could never hold.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

bool public_v4(std::uint32_t a) {
    struct Range {
        std::uint32_t network;
        int prefix;
    };
    // The usual private and special ranges, plus the shared address space
    // (carrier-grade NAT and private overlay networks), benchmarking and the
    // reserved 240/4 block: a link must not reach the user's own machines.
    static constexpr std::array<Range, 11> kRefused = {{
        {0x00000000, 8},  // "this network", 0.0.0.0 included
        {0x0A000000, 8},  // 10/8
        {0x64400000, 10}, // 100.64/10
        {0x7F000000, 8},  // loopback
        {0xA9FE0000, 16}, // link-local
        {0xAC100000, 12}, // 172.16/12
        {0xC0A80000, 16}, // 192.168/16
        {0xC6120000, 15}, // 198.18/15 benchmarking
        {0xE0000000, 4},  // multicast
        {0xF0000000, 4},  // reserved, the broadcast address included
        {0xFFFFFFFF, 32},
    }};
    return std::none_of(kRefused.begin(), kRefused.end(), [a](const Range& r) { return in_v4(a, r.network, r.prefix); });
}

// Joins four bytes in network order: 7F 00 00 01 becomes 0x7F000001. Each byte is widened to
// unsigned before the shift, since a promoted int would run into its sign bit for values from
// 0x80.
std::uint32_t v4_at(const IpAddress& ip, int offset) {
    return (std::uint32_t{ip.bytes[offset]} << 24) | (std::uint32_t{ip.bytes[offset + 1]} << 16) |
           (std::uint32_t{ip.bytes[offset + 2]} << 8) | std::uint32_t{ip.bytes[offset + 3]};
}

// The range is half open: from 0 to 10 tests bytes 0 to 9.
bool all_zero(const IpAddress& ip, int from, int to) {
    return std::all_of(ip.bytes.begin() + from, ip.bytes.begin() + to, [](std::uint8_t b) { return b == 0; });
}

bool public_v6(const IpAddress& ip) {
    const std::uint16_t first = static_cast<std::uint16_t>((ip.bytes[0] << 8) | ip.bytes[1]);
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible; :: and ::1 among them).
    if (all_zero(ip, 0, 10) && ip.bytes[10] == 0xFF && ip.bytes[11] == 0xFF) return public_v4(v4_at(ip, 12));
    if (all_zero(ip, 0, 12)) return public_v4(v4_at(ip, 12));
    // NAT64 64:ff9b::/96 and 6to4 2002::/16 reach the IPv4 address they carry.
    static constexpr std::array<std::uint8_t, 12> kNat64 = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::equal(kNat64.begin(), kNat64.end(), ip.bytes.begin())) return public_v4(v4_at(ip, 12));
    if (first == 0x2002) return public_v4(v4_at(ip, 2));
    // The mask keeps the ten prefix bits, so the whole fe80::/10 block matches: 0xFE9A also
    // becomes 0xFE80.
    if ((first & 0xFFC0) == 0xFE80) return false; // link-local
    if ((first & 0xFFC0) == 0xFEC0) return false; // site-local
    if (first > 0xFEFF) return false;             // multicast
    // Seven prefix bits are compared, which covers both fc00 and fd00: 0xFD12 becomes 0xFC00.
    if ((first & 0xFE00) == 0xFC00) return false; // unique local
    return true;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0) {
    if (bytes.size() < offset + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

} // namespace

Result<Url> validate_web_page_url(std::string_view text) {
    auto url = platform::url::parse(text);
    if (!url) return Err(AppError::invalid_argument(std::string(kInvalidUrl)));
    TRY(validate_web_page_url_parts(*url));
    return std::move(*url);
}

// Needs no network access, so a pass for a host name says only that the name itself is acceptable;
// resolve_public_socket_addresses judges where it leads.
Result<void> validate_web_page_url_parts(const Url& url) {
    if (url.scheme != "http" && url.scheme != "https") return Err(AppError::invalid_argument(std::string(kSchemeRefused)));
    if (!url.username.empty() || !url.password.empty()) {
        return Err(AppError::invalid_argument(std::string(kCredentialsRefused)));
    }
    if (!url.host || url.host->empty()) return Err(AppError::invalid_argument(std::string(kHostMissing)));
    // The loops strip brackets and trailing dots from a view, leaving the URL unchanged. Without
    // this, "localhost." would slip past the name comparison, although it means the same host.
    std::string_view host = *url.host;
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::string lowered = ascii_lower(host);
    const std::string_view h = lowered;
    // The suffixes include their dot, so "printer.local" is refused while "mylocal" is treated as
    // an ordinary name.
    if (h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local")) return Err(local_refused());
    if (auto ip = platform::url::parse_ip_literal(h)) return validate_public_ip(*ip);
    return {};
}

Result<void> validate_public_ip(const IpAddress& address) {
    const bool is_public = address.v6 ? public_v6(address) : public_v4(address.v4_value());
    if (!is_public) return Err(local_refused());
    return {};
}

std::string normalized_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return {};
    std::string_view text = *content_type;
    // With no semicolon, find gives npos and substr keeps the whole text. " Text/HTML;
    // charset=utf-8" comes out as "text/html".
    text = text.substr(0, text.find(';'));
    return ascii_lower(utils::text::trim(text));
}

Result<void> validate_web_page_content_type(std::optional<std::string_view> content_type) {
    // A missing header is accepted, but one that is present and empty is not: it normalizes to an
    // empty string, which is not in the list.
    if (!content_type) return {};
    const auto normalized = normalized_content_type(content_type);
    static constexpr std::array<std::string_view, 4> kAccepted = {"text/html", "text/plain", "text/markdown",
                                                                  "application/xhtml+xml"};
    if (std::find(kAccepted.begin(), kAccepted.end(), normalized) != kAccepted.end()) return {};
    return Err(AppError::invalid_response(fmt::format("Unsupported page content type: {}", error::cap_input(*content_type))));
}

std::optional<std::string> normalized_web_page_image_content_type(std::string_view content_type) {
    const auto normalized = normalized_content_type(content_type);
    if (normalized == "image/jpeg" || normalized == "image/webp" || normalized == "image/png" ||
        normalized == "image/gif") {
        return normalized;
    }
    // The unofficial spelling is mapped to the registered one, so callers deal with four names
    // only.
    if (normalized == "image/jpg") return std::string("image/jpeg");
    return std::nullopt;
}

// The type is compared as given, so it must already be normalized: "IMAGE/PNG" matches no branch.
// A type without a branch leaves matches false and is refused, whatever the bytes are. Only the
// leading signature is tested, not whether the image decodes.
Result<void> validate_image_bytes_match_content_type(std::span<const std::uint8_t> bytes,
                                                     std::string_view content_type) {
    bool matches = false;
    if (content_type == "image/jpeg" || content_type == "image/jpg") {
        matches = starts_with(bytes, "\xFF\xD8\xFF");
    } else if (content_type == "image/png") {
        matches = starts_with(bytes, "\x89PNG\r\n\x1A\n");
    } else if (content_type == "image/gif") {
        matches = starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a");
    } else if (content_type == "image/webp") {
        matches = starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8);
    }
    if (!matches) return Err(AppError::invalid_response(std::string(kImageBytesMismatch)));
    return {};
}

} // namespace tovalo::commands::web_page::security::validation
