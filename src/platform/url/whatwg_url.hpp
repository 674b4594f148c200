// URLs as browsers parse them (the WHATWG URL rules): links typed by users and
// Location headers are read the way the page's own engine reads them, so a
// host that the page would reach as 127.0.0.1 ("127.1", "0x7f.0.0.1",
// "2130706433") is seen here as 127.0.0.1 too. Special schemes (http, https,
// ws, wss, ftp, file) are parsed in full; any other scheme keeps its opaque
// remainder, which is enough to name it and refuse it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::url {

// An IPv4 or IPv6 address in network byte order.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{}; // IPv4 uses the first four

    static IpAddress v4_from(std::uint32_t host_order);
    std::uint32_t v4_value() const; // host order; IPv4 only
    // Dotted decimal, or the compressed lower-case IPv6 form (no brackets).
    std::string to_string() const;
    bool operator==(const IpAddress&) const = default;
};

// A strict literal: dotted-quad IPv4 (four decimal parts, no leading zeros)
// or any textual IPv6 form (no brackets, no zone).
std::optional<IpAddress> parse_ip_literal(std::string_view text);

struct Url {
    std::string scheme; // lower-case, without ":"
    std::string username; // percent-encoded
    std::string password;
    // Serialised: a lower-case domain, dotted-decimal IPv4, "[v6]", or empty
    // (file URLs); none when the URL has no authority.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port; // none when absent or the scheme's default
    // Segments of a hierarchical path, or one opaque text for other schemes.
    std::vector<std::string> path;
    bool opaque_path = false;
    std::optional<std::string> query; // without "?"
    std::optional<std::string> fragment; // without "#"

    bool special() const;
    // The explicit port or the scheme's default (http and ws 80, https and wss 443, ftp 21).
    std::optional<std::uint16_t> port_or_default() const;
    // "/a/b" for a hierarchical path, the opaque text otherwise.
    std::string path_text() const;
    std::string href() const;
};

// None when `input` is not a URL (or not a reference resolvable against `base`).
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

std::optional<std::uint16_t> default_port(std::string_view scheme);

} // namespace tovalo::platform::url
