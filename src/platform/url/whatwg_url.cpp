/*
 * Parses a URL, alone or against a base, into its parts and writes it back in normal form,
 * following the browsers' URL rules. parse cleans the input and hands it to Parser, where run
 * settles the scheme and picks one branch; the branch methods share the cursor p and the url being
 * built, each taking over where the last one stopped. Hosts pass through parse_host, which reduces
 * domains, IPv4 numbers and IPv6 literals to one spelling each. Text is percent-encoded while it
 * is parsed, so href and path_text only join stored parts. The scheme must be set before the other
 * steps, since slashes, hosts and queries are read differently for special schemes.
 */
#include "platform/url/whatwg_url.hpp"
#include "platform/encoding/percent.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <idn2.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <limits>

namespace tovalo::platform::url {

namespace {

// These helpers know ASCII only and ignore the locale, so bytes of a multi-byte character are
// never taken for letters.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that passed is_hex; anything else gives a meaningless number.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// The parts of a URL that differ in which printable characters must be escaped.
enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// Control characters, DEL and all bytes from 0x80 are escaped in every set; the sets add printable
// characters. "%" is in none of them, so an escape already in the input passes through and isn't
// escaped twice.
bool should_encode(unsigned char c, EncodeSet set) {
    if (in_c0_set(c)) return true;
    auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
    case EncodeSet::Fragment: return any(" \"<>`");
    case EncodeSet::Query: return any(" \"#<>");
    // Differs from Query only by the apostrophe, which is escaped for special schemes.
    case EncodeSet::SpecialQuery: return any(" \"#<>'");
    case EncodeSet::Path: return any(" \"#<>?`{}");
    case EncodeSet::Userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes: U+00E9 gives "%C3%A9".
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (should_encode(c, set)) {
            out += fmt::format("%{:02X}", c);
        } else {
            out += ch;
        }
    }
}

// --- IPv4 -------------------------------------------------------------------

// A number of the IPv4 parser: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    // Reached by a bare "0x", which counts as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        if (radix == 10 && is_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        // A digit outside the radix refuses the whole part: "08" is octal by its prefix, and 8 is
        // no octal digit.
        if (digit < 0) return std::nullopt;
        value = value * radix + digit;
        // The cap lies above 2^32, the largest limit parse_ipv4_host tests against, so an overlong
        // number is still refused there.
        if (value > 0xFFFFFFFFFFULL) value = 0xFFFFFFFFFFULL; // stays too large, never wraps
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. Empty
// parts are kept: "a..b" gives three.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// Decides whether a host must be an IPv4 address. If the last part looks like a number, the host
// is either a valid address or an error, and never falls back to a domain name. One trailing dot
// is ignored.
bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

// Accepts one to four parts, and the last one fills all the bytes that the others leave. "127.1"
// has two parts, so 1 covers the low three bytes and the result is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4_host(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // With four parts the last must stay below 2^8, with two below 2^24, with one below 2^32.
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    // The leading parts take the bytes from the top: shifts of 24, 16 and 8.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// --- IPv6 -------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    // The index of the first piece after "::", empty until one is seen; a second "::" is refused
    // through it.
    std::optional<int> compress;
    std::size_t p = 0;
    // Returns NUL past the end, so looking ahead needs no separate bounds check.
    const auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (p < input.size()) {
        // A ninth piece would write past the array.
        if (piece_index == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four digits are taken; a fifth is neither ":" nor the end and is refused below.
        while (length < 4 && p < input.size() && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.' && p < input.size()) {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal were the first decimal number of an IPv4 tail,
            // so the cursor goes back to read them again.
            p -= length;
            // The tail fills two pieces, so it can start at index 6 at the latest.
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (p < input.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_digit(at(p)) || p >= input.size()) return std::nullopt;
                while (p < input.size() && is_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers share one piece: 192 and then 168 give 192 * 0x100 + 168 = 0xC0A8.
                // The index moves on after the second and the fourth.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (p < input.size() && at(p) == ':') {
            ++p;
            // A single ":" has to be followed by another piece, so "1:" fails.
            if (p >= input.size()) return std::nullopt;
        } else if (p < input.size()) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // For "::1", compress is 1 and piece_index is 2, so one piece has to move: address[1] is
        // swapped with address[7], and the zeros end up in between.
        int swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // A piece before the run has already written its own ":", so one more completes the
            // "::". At the start there is none, and both are written: 1,0,0,0,0,0,0,2 gives
            // "1::2".
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out;
}

// Stores the high byte of each piece first, in network order: 0x2001 becomes 0x20, 0x01.
IpAddress ipv6_from_pieces(const std::array<std::uint16_t, 8>& pieces) {
    IpAddress ip;
    ip.v6 = true;
    for (int i = 0; i < 8; ++i) {
        ip.bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
        ip.bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xFF);
    }
    return ip;
}

// --- Hosts ------------------------------------------------------------------

bool forbidden_host_code_point(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Stricter than the host check: it adds the remaining control characters, DEL and "%", which in a
// domain can only be left over after decoding.
bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || (c <= 0x1F) || c == '%' || c == 0x7F;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A name that is already ASCII is just lower-cased and doesn't go through libidn2.
    if (ascii) return lower_ascii(domain);
    char* out = nullptr;
    // Nontransitional processing keeps characters such as the German sharp s distinct instead of
    // mapping them to "ss". A conversion error makes the host invalid.
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || out == nullptr) return std::nullopt;
    // Copied before the library's buffer is released; it was allocated by libidn2 and has to go
    // back through idn2_free.
    std::string ascii_domain = lower_ascii(out);
    idn2_free(out);
    return ascii_domain;
}

// The serialised host of a special URL, or none when the host is invalid.
std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
        if (!pieces) return std::nullopt;
        return "[" + serialize_ipv6(*pieces) + "]";
    }
    // The host of a non-special scheme is opaque: neither decoded nor lower-cased, and not tested
    // for IPv4.
    if (!special) {
        for (char c : input) {
            if (forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
        }
        std::string out;
        append_encoded(out, input, EncodeSet::Fragment); // C0 control set plus nothing that can occur here
        return out;
    }
    const std::string domain = platform::encoding::percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii) {
        if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4_host(*ascii);
        if (!v4) return std::nullopt;
        return IpAddress::v4_from(*v4).to_string();
    }
    return ascii;
}

// --- The parser -------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }
// Escaped dots count as dots, so "%2e%2e" climbs a level just as ".." does.
bool double_dot(std::string_view s) {
    const auto l = lower_ascii(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The state of a single parse. p moves forward through input, and a method that returns false ends
// the parse, leaving url half filled.
struct Parser {
    std::string input;
    std::size_t p = 0;
    Url url;

    bool eof() const { return p >= input.size(); }
    // NUL stands for the end but may also occur in the input, so loops test eof() rather than this
    // value.
    char c() const { return p < input.size() ? input[p] : '\0'; }
    // Depends on url.scheme: a backslash separates parts in special URLs and is ordinary text in
    // others.
    bool slash(char ch) const { return ch == '/' || (url.special() && ch == '\\'); }

    // From p to the end of the path: segments, then query and fragment.
    bool parse_path_query_fragment() {
        if (url.opaque_path) return true;
        std::string buffer;
        while (true) {
            // Expects p just past the slash that opens the path. Each slash, and the end of the
            // path, closes the segment in buffer: "a/./b/../c" leaves "a" and "c".
            const bool at_end = eof() || c() == '?' || c() == '#';
            if (at_end || slash(c())) {
                if (double_dot(buffer)) {
                    if (!url.path.empty()) url.path.pop_back();
                    // A dot segment at the end names a directory, so an empty last segment keeps
                    // the trailing slash: "a/.." gives "/".
                    if (at_end) url.path.emplace_back();
                } else if (single_dot(buffer)) {
                    if (at_end) url.path.emplace_back();
                } else {
                    // Empty segments are kept as well, so "a//b" has three.
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (at_end) break;
                ++p;
                continue;
            }
            const char ch = c();
            std::string one(1, ch);
            // Escaping leaves "." and "%" alone, so the dot tests above still see what was
            // written.
            append_encoded(buffer, one, EncodeSet::Path);
            ++p;
        }
        return parse_query_fragment();
    }

    bool parse_query_fragment() {
        if (c() == '?') {
            ++p;
            std::string query;
            while (!eof() && c() != '#') {
                append_encoded(query, std::string_view(&input[p], 1),
                               url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                ++p;
            }
            // Set even when nothing follows the "?": an empty query is different from none, and
            // href writes the "?" back. The same holds for the fragment.
            url.query = std::move(query);
        }
        if (c() == '#') {
            ++p;
            std::string fragment;
            append_encoded(fragment, std::string_view(input).substr(p), EncodeSet::Fragment);
            url.fragment = std::move(fragment);
            p = input.size();
        }
        return true;
    }

    // At the start of an authority (slashes already skipped).
    bool parse_authority() {
        std::size_t end = p;
        while (end < input.size() && !slash(input[end]) && input[end] != '?' && input[end] != '#') ++end;
        std::string_view authority = std::string_view(input).substr(p, end - p);
        // The last "@" ends the credentials; earlier ones belong to them and are escaped, so
        // "a@b@host" has the user name "a%40b". The first ":" inside separates the password.
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const auto credentials = authority.substr(0, at);
            const auto colon = credentials.find(':');
            url.username.clear();
            url.password.clear();
            append_encoded(url.username, credentials.substr(0, colon), EncodeSet::Userinfo);
            if (colon != std::string_view::npos) {
                append_encoded(url.password, credentials.substr(colon + 1), EncodeSet::Userinfo);
            }
            authority.remove_prefix(at + 1);
            if (authority.empty()) return false;
        }
        // The port starts at the first ":" outside brackets.
        std::size_t colon = std::string_view::npos;
        // The colons of an IPv6 literal are part of the host: in "[::1]:80" only the one after "]"
        // starts the port.
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') in_brackets = true;
            if (authority[i] == ']') in_brackets = false;
            if (authority[i] == ':' && !in_brackets) {
                colon = i;
                break;
            }
        }
        const auto host_text = authority.substr(0, colon);
        if (host_text.empty()) {
            if (url.special()) return false;
            if (colon != std::string_view::npos || at != std::string_view::npos) return false;
        }
        auto host = parse_host(host_text, url.special());
        if (!host) return false;
        url.host = std::move(*host);
        // parse_relative may have copied the base's port, which must not carry over to a newly
        // named host.
        url.port.reset();
        if (colon != std::string_view::npos) {
            const auto port_text = authority.substr(colon + 1);
            if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return false;
            // A colon with nothing behind it is accepted and means no port.
            if (!port_text.empty()) {
                std::uint32_t port = 0;
                for (char d : port_text) {
                    port = port * 10 + static_cast<std::uint32_t>(d - '0');
                    // Checked after each digit, so a long run of digits can't overflow the number.
                    if (port > 65535) return false;
                }
                if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
            }
        }
        p = end;
        return true;
    }

    bool parse_special_after_authority() {
        url.path.clear();
        if (eof() || c() == '?' || c() == '#') {
            url.path.emplace_back();
            return parse_query_fragment();
        }
        ++p; // the slash that ends the authority
        return parse_path_query_fragment();
    }

    void skip_slashes() {
        while (!eof() && (c() == '/' || c() == '\\')) ++p;
    }

    bool parse_file(const Url* base) {
        // A file URL is named and refused by its callers; its host and path
        // are kept as written, without drive-letter rules.
        url.host = std::string();
        if (slash(c()) && p + 1 < input.size() && slash(input[p + 1])) {
            p += 2;
            std::size_t end = p;
            while (end < input.size() && !slash(input[end]) && input[end] != '?' && input[end] != '#') ++end;
            const auto host_text = std::string_view(input).substr(p, end - p);
            if (!host_text.empty() && host_text != "localhost") {
                auto host = parse_host(host_text, true);
                if (!host) return false;
                url.host = std::move(*host);
            }
            p = end;
            return parse_special_after_authority();
        }
        if (base && base->scheme == "file" && !slash(c())) {
            url.host = base->host;
            url.path = base->path;
            if (!url.path.empty()) url.path.pop_back();
            return parse_path_query_fragment();
        }
        if (slash(c())) ++p;
        return parse_path_query_fragment();
    }

    bool parse_relative(const Url& base) {
        url.username = base.username;
        url.password = base.password;
        url.host = base.host;
        url.port = base.port;
        // An empty reference is the base itself without its fragment.
        if (eof()) {
            url.path = base.path;
            url.query = base.query;
            return true;
        }
        if (slash(c())) {
            ++p;
            if (slash(c())) {
                ++p;
                skip_slashes();
                if (!parse_authority()) return false;
                return parse_special_after_authority();
            }
            url.path.clear();
            return parse_path_query_fragment();
        }
        url.path = base.path;
        if (c() == '?' || c() == '#') {
            url.query = base.query;
            if (c() == '?') url.query.reset();
            return parse_query_fragment();
        }
        // The reference replaces the last segment of the base: "/a/b" with "c" gives "/a/c".
        if (!url.path.empty()) url.path.pop_back();
        return parse_path_query_fragment();
    }

    // Called once per Parser, with p at 0. base may be null; then the input must bring its own
    // scheme.
    bool run(const Url* base) {
        // Scheme.
        std::optional<std::string> scheme;
        if (is_alpha(c())) {
            std::size_t i = p;
            while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                        input[i] == '.')) {
                ++i;
            }
            // Without the colon p hasn't moved, and the whole text is read as relative. With it,
            // anything of this shape is a scheme: "localhost:80" has the scheme "localhost".
            if (i < input.size() && input[i] == ':') {
                scheme = lower_ascii(std::string_view(input).substr(p, i - p));
                p = i + 1;
            }
        }
        if (!scheme) {
            if (!base) return false;
            if (base->opaque_path) {
                // An opaque path has no segments to resolve against, so only a new fragment can be
                // applied to such a base.
                if (c() != '#') return false;
                url = *base;
                url.fragment.reset();
                return parse_query_fragment();
            }
            url.scheme = base->scheme;
            if (url.scheme == "file") return parse_file(base);
            return parse_relative(*base);
        }
        url.scheme = *scheme;
        // A base of another scheme has no file path to lend and is left out.
        if (url.scheme == "file") return parse_file(base && base->scheme == "file" ? base : nullptr);
        if (url.special()) {
            const bool two_slashes = c() == '/' && p + 1 < input.size() && input[p + 1] == '/';
            if (base && base->scheme == url.scheme && !two_slashes) return parse_relative(*base);
            skip_slashes();
            if (!parse_authority()) return false;
            return parse_special_after_authority();
        }
        // Any other scheme.
        if (c() == '/' && p + 1 < input.size() && input[p + 1] == '/') {
            p += 2;
            if (!parse_authority()) return false;
            if (eof() || c() == '?' || c() == '#') return parse_query_fragment();
            ++p;
            return parse_path_query_fragment();
        }
        if (c() == '/') {
            ++p;
            return parse_path_query_fragment();
        }
        // No slash after the scheme, as in "mailto:x": the path is a single string, and dots and
        // slashes in it have no meaning.
        url.opaque_path = true;
        std::string opaque;
        while (!eof() && c() != '?' && c() != '#') {
            std::string one(1, c());
            append_encoded(opaque, one, EncodeSet::Fragment);
            ++p;
        }
        url.path = {opaque};
        return parse_query_fragment();
    }
};

// Trims spaces and control characters at both ends and drops tabs and line breaks anywhere, so a
// URL wrapped over two lines still parses. Spaces inside stay and are dealt with by the part they
// fall in.
std::string prepare_input(std::string_view input) {
    std::size_t start = 0, end = input.size();
    while (start < end && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
    while (end > start && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
        const char ch = input[i];
        if (ch == '\t' || ch == '\n' || ch == '\r') continue;
        out += ch;
    }
    return out;
}

} // namespace

// The most significant byte comes first: 0x7F000001 is stored as 127, 0, 0, 1. v4_value reverses
// this.
IpAddress IpAddress::v4_from(std::uint32_t host_order) {
    IpAddress ip;
    ip.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
    ip.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
    ip.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
    ip.bytes[3] = static_cast<std::uint8_t>(host_order);
    return ip;
}

std::uint32_t IpAddress::v4_value() const {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

std::string IpAddress::to_string() const {
    if (!v6) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    std::array<std::uint16_t, 8> pieces{};
    // Rebuilds the eight pieces from pairs of bytes, the reverse of ipv6_from_pieces.
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    return serialize_ipv6(pieces);
}

// Reads a plain address, with no brackets around IPv6. Any colon selects IPv6.
std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        auto pieces = parse_ipv6(text);
        if (!pieces) return std::nullopt;
        return ipv6_from_pieces(*pieces);
    }
    const std::string copy(text);
    in_addr addr{};
    // Stricter than the host parser: inet_pton wants four decimal parts, so "127.1" is refused
    // here. It also needs a NUL-terminated string, hence the copy.
    if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) return std::nullopt;
    IpAddress ip;
    // in_addr is in network order already, so its bytes can be copied without swapping.
    std::memcpy(ip.bytes.data(), &addr, 4);
    return ip;
}


// "file" is a special scheme but has no port, so it gives none, as does an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> Url::port_or_default() const {
    // The parser drops a port equal to the default, so an empty port means the default applies.
    if (port) return port;
    return default_port(scheme);
}

std::string Url::path_text() const {
    if (opaque_path) return path.empty() ? std::string() : path.front();
    std::string out;
    // Each segment brings its own leading slash: a single empty one gives "/", and "a" followed by
    // an empty one gives "/a/".
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port) out += fmt::format(":{}", *port);
    } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
        out += "/.";
    }
    out += path_text();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// base is only read and may be null. On failure nothing of the half-built URL gets out.
std::optional<Url> parse(std::string_view input, const Url* base) {
    Parser parser;
    parser.input = prepare_input(input);
    if (!parser.run(base)) return std::nullopt;
    return std::move(parser.url);
}

} // namespace tovalo::platform::url
