/*
 * Checks the rules a web page preview applies before and after a fetch: which URLs and IP
 * addresses may be contacted, which content types are accepted, and whether image bytes fit their
 * declared type. URL rows go through outcome(), which turns a result into one comparable string.
 * The other tests call the validators directly, and no state passes between tests.
 */
#include "commands/web_page/security/validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::web_page::security::validation {
namespace {

constexpr std::string_view kScheme = "Only http and https URLs can be previewed.";
constexpr std::string_view kCredentials = "URLs with embedded credentials cannot be previewed.";
constexpr std::string_view kLocal = "Local network hosts cannot be previewed.";
constexpr std::string_view kInvalid = "Invalid web page URL.";

// Folds a result into one string so that a table row can hold either case. A refusal must also be
// an InvalidArgument; a wrong kind is reported, and the text is still compared by the caller.
std::string outcome(std::string_view text) {
    auto url = validate_web_page_url(text);
    if (url) return "ok";
    EXPECT_EQ(url.error().kind(), ErrorKind::InvalidArgument) << text;
    return url.error().detail();
}

TEST(WebPageUrlValidation, AcceptsOnlyPublicHttpLinks) {
    struct Case {
        std::string_view url;
        std::string_view expected; // "ok" or the error text
    };
    const Case cases[] = {
        {"HTTPS://EXAMPLE.COM/Page", "ok"},
        {"ftp://example.com/f", kScheme},
        {"file:///etc/passwd", kScheme},
        {"data:text/html,hi", kScheme},
        {"javascript:alert(1)", kScheme},
        {"http://user@example.com/", kCredentials},
        {"http://:secret@example.com/", kCredentials},
        {"http://@example.com/", "ok"},
        {"example.com", kInvalid},
        {"http://", kInvalid},
        {"http://LOCALHOST./", kLocal},
        {"http://localhost:8080/", kLocal},
        {"http://printer.local/", kLocal},
        {"http://a.b.localhost/", kLocal},
        {"http://mylocal/", "ok"},
        {"http://localhost.example.com/", "ok"},
        {"http://127.1/", kLocal},
        {"http://0x7f.0.0.1/", kLocal},
        {"http://2130706433/", kLocal},
        {"http://[::1]/", kLocal},
        {"http://[fe80::1]/", kLocal},
        {"http://[fd00::1]/", kLocal},
        {"http://[ff02::1]/", kLocal},
        {"http://[::ffff:192.168.0.1]/", kLocal},
        {"http://[::ffff:8.8.8.8]/", "ok"},
        {"http://[2001:db8::1]/", "ok"},
        {"http://203.0.113.7/", "ok"},
        {"http://0.0.0.0/", kLocal},
        {"http://255.255.255.255/", kLocal},
        // Refused beyond the usual private ranges: shared address space
        // (overlay networks), "this network", benchmarking, reserved.
        {"http://100.64.0.1/", kLocal},
        {"http://0.1.2.3/", kLocal},
        {"http://198.18.0.1/", kLocal},
        {"http://240.0.0.1/", kLocal},
        {"http://[fec0::1]/", kLocal},
        // IPv6 forms that carry a private IPv4 address.
        {"http://[::10.0.0.1]/", kLocal},
        {"http://[64:ff9b::c0a8:1]/", kLocal},
        {"http://[2002:c0a8:1::]/", kLocal},
        {"http://[64:ff9b::808:808]/", "ok"},
        {"http://[2002:808:808::]/", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.url), c.expected) << c.url;
}

TEST(WebPageUrlValidation, JudgesIpAddresses) {
    struct Case {
        std::string_view ip;
        bool is_public;
    };
    const Case cases[] = {
        {"8.8.8.8", true},       {"10.1.2.3", false},     {"169.254.1.1", false}, {"172.16.0.1", false},
        {"172.32.0.1", true},    {"192.168.1.1", false},  {"224.0.0.1", false},   {"239.255.255.255", false},
        {"100.63.255.255", true}, {"100.128.0.0", true},  {"198.17.255.255", true}, {"198.20.0.0", true},
        {"::", false},           {"::1", false},          {"fe80::1", false},     {"febf::1", false},
        {"fc00::1", false},      {"fdff::1", false},      {"ff00::1", false},     {"2001:4860::8888", true},
        {"::ffff:10.0.0.1", false}, {"::ffff:1.1.1.1", true},
    };
    for (const auto& c : cases) {
        auto ip = platform::url::parse_ip_literal(c.ip);
        // The parsed address is dereferenced on the next line, so a literal that does not parse
        // has to end the test here.
        ASSERT_TRUE(ip) << c.ip;
        EXPECT_EQ(validate_public_ip(*ip).has_value(), c.is_public) << c.ip;
    }
}

TEST(WebPageContentTypes, NormaliseAndCheck) {
    // An absent header and an empty one normalise alike but are judged differently: absent is
    // accepted as a page below, while "" is refused. The check must therefore tell them apart
    // before it normalises.
    EXPECT_EQ(normalized_content_type(std::nullopt), "");
    EXPECT_EQ(normalized_content_type("  TEXT/HTML ; charset=UTF-8 "), "text/html");
    EXPECT_TRUE(validate_web_page_content_type(" TEXT/HTML ; charset=utf-8 "));
    EXPECT_TRUE(validate_web_page_content_type(std::nullopt));
    for (std::string_view refused : {"text/htm", "", "; charset=utf-8"}) {
        auto r = validate_web_page_content_type(refused);
        ASSERT_FALSE(r) << refused;
        // The error quotes the header as received, so "; charset=utf-8" appears whole although its
        // normalised type is empty.
        EXPECT_EQ(r.error().to_string(), "Invalid response: Unsupported page content type: " + std::string(refused));
    }
    // The jpg alias is rewritten to image/jpeg. An image/ prefix is not enough to pass, as the SVG
    // and AVIF lines show.
    EXPECT_EQ(normalized_web_page_image_content_type("IMAGE/JPG; charset=x"), "image/jpeg");
    EXPECT_EQ(normalized_web_page_image_content_type("image/webp"), "image/webp");
    EXPECT_FALSE(normalized_web_page_image_content_type("image/svg+xml"));
    EXPECT_FALSE(normalized_web_page_image_content_type("image/avif"));
}

TEST(WebPageContentTypes, ImageBytesMustCarryTheirSignature) {
    // Copies the characters into unsigned bytes; the caller keeps the vector in a local for as
    // long as the check reads it.
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    struct Case {
        std::string_view type;
        std::string data;
        bool ok;
    };
    // Lengths matter as much as values: JPEG needs three bytes, so two are refused, and WebP needs
    // twelve, so eleven without the final "P" are refused. The four bytes between RIFF and WEBP
    // are the chunk size and not part of the signature. A BMP row fails even with its usual first
    // letters, because that type is not among the accepted ones.
    const Case cases[] = {
        {"image/jpeg", "\xFF\xD8\xFF", true},
        {"image/jpg", "\xFF\xD8\xFF\xE0", true},
        {"image/jpeg", "\xFF\xD8", false},
        {"image/png", "\x89PNG\r\n\x1A\n", true},
        {"image/jpeg", "\x89PNG\r\n\x1A\n", false},
        {"image/gif", "GIF87a", true},
        {"image/gif", "GIF88a", false},
        {"image/webp", std::string("RIFF\0\0\0\0WEBP", 12), true},
        {"image/webp", std::string("RIFF\0\0\0\0WEB", 11), false},
        {"image/bmp", "BM", false},
    };
    for (const auto& c : cases) {
        const auto data = bytes(c.data);
        auto r = validate_image_bytes_match_content_type(data, c.type);
        EXPECT_EQ(r.has_value(), c.ok) << c.type << " " << c.data.size();
        // Wrong bytes, short data and an unaccepted type all give the same message.
        if (!r) {
            EXPECT_EQ(r.error().to_string(), "Invalid response: Image bytes do not match the declared content type.");
        }
    }
}

} // namespace
} // namespace tovalo::commands::web_page::security::validation
