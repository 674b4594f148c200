/*
 * Runs the URL parser over the rows of url_cases.inc, each parsed alone or against a base, and
 * then checks single parts of parsed URLs and the separate reader for IP literals. In both tables
 * an empty expected text means that parsing must fail.
 */
#include "platform/url/whatwg_url.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tovalo::platform::url {
namespace {

struct UrlCase {
    std::string_view input;
    std::string_view base;
    std::string_view href;
};

constexpr UrlCase kCases[] = {
#include "url_cases.inc"
};

TEST(WhatwgUrl, ParsesAndResolvesLikeTheBrowser) {
    for (const auto& c : kCases) {
        std::optional<Url> base;
        if (!c.base.empty()) {
            // The base is parsed on its own first, and one that fails ends the whole test, since
            // its row would prove nothing.
            base = parse(c.base);
            ASSERT_TRUE(base) << c.base;
        }
        auto parsed = parse(c.input, base ? &*base : nullptr);
        if (c.href.empty()) {
            // The message reads parsed->href() only when the check fails, which is when parsed
            // holds a URL.
            EXPECT_FALSE(parsed) << "input " << c.input << " base " << c.base << " gave " << parsed->href();
        } else if (!parsed) {
            ADD_FAILURE() << "input " << c.input << " base " << c.base << " failed, expected " << c.href;
        } else {
            EXPECT_EQ(parsed->href(), c.href) << "input " << c.input << " base " << c.base;
        }
    }
}

TEST(WhatwgUrl, ExposesPartsOfTheParsedUrl) {
    auto url = parse("https://u:p@[::FFFF:192.168.0.1]:8443/a/b?q#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    // The dotted tail is folded into two hex groups: 192.168 is c0a8, and 0.1 is 0001, written as
    // 1.
    EXPECT_EQ(url->host, "[::ffff:c0a8:1]");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path_text(), "/a/b");
    EXPECT_EQ(url->query, "q");
    EXPECT_EQ(url->fragment, "f");
    EXPECT_EQ(parse("http://x/")->port_or_default(), 80);
    EXPECT_EQ(parse("wss://x/")->port_or_default(), 443);
    EXPECT_FALSE(parse("data:x")->port_or_default());
}

TEST(WhatwgUrl, ReadsOnlyStrictIpLiterals) {
    struct Case {
        std::string_view text;
        std::string_view canonical; // empty: not a literal
    };
    // Shortened, hexadecimal and zero-led IPv4 forms are refused, and so is IPv6 in brackets,
    // although a URL's host is written with them.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"::ffff:c0a8:1", "::ffff:c0a8:1"},
        {"::ffff:192.168.0.1", "::ffff:c0a8:1"}, {"FE80::1", "fe80::1"}, {"127.1", ""}, {"0x7f.0.0.1", ""},
        {"01.2.3.4", ""}, {"example.com", ""}, {"[::1]", ""}, {"1.2.3.4.5", ""}, {"", ""},
    };
    for (const auto& c : cases) {
        auto ip = parse_ip_literal(c.text);
        if (c.canonical.empty()) {
            EXPECT_FALSE(ip) << c.text;
        } else {
            ASSERT_TRUE(ip) << c.text;
            EXPECT_EQ(ip->to_string(), c.canonical);
        }
    }
}

} // namespace
} // namespace tovalo::platform::url
