#include "platform/shell/services/url_rules.hpp"

#include <gtest/gtest.h>

namespace tovalo::platform::shell::services {
namespace {

TEST(OpenerUrls, OnlyMailTelephoneAndWebUrlsAreOpened) {
    for (const std::string url : {"mailto:someone@example.com", "tel:+49-30-1234", "http://example.com/a?b#c",
                                  "https://example.com", "HTTPS://Example.com/path", "MAILTO:x@y.z"}) {
        auto checked = check_opener_url(url);
        ASSERT_TRUE(checked) << url << ": " << checked.error().to_string();
        EXPECT_EQ(*checked, url);
    }
    struct Case {
        std::string url;
        std::string why;
    };
    const Case refused[] = {
        {"file:///etc/passwd", "the scheme \"file\" is not one of mailto, tel, http and https"},
        {"javascript:alert(1)", "the scheme \"javascript\" is not one of mailto, tel, http and https"},
        {"JavaScript:alert(1)", "the scheme \"javascript\" is not one of mailto, tel, http and https"},
        {"tovalo-custom://open?x=1", "the scheme \"tovalo-custom\" is not one of mailto, tel, http and https"},
        {"smb://server/share", "the scheme \"smb\" is not one of mailto, tel, http and https"},
        {"data:text/html,<b>x</b>", "the scheme \"data\" is not one of mailto, tel, http and https"},
        {"/etc/passwd", "it is not an absolute URL"},
        {"example.com", "it is not an absolute URL"},
        {" https://example.com", "it holds white space or a control character"},
        {"https://exa\nmple.com", "it holds white space or a control character"},
        {"https://user:secret@example.com/", "it carries user information"},
        {"https://example.com@evil.example/", "it carries user information"},
        {"mailto:", "the mailto URL is empty"},
        {"https://", "The URL cannot be read"},
    };
    for (const auto& c : refused) {
        auto checked = check_opener_url(c.url);
        ASSERT_FALSE(checked) << c.url;
        EXPECT_EQ(checked.error().detail(), "Refused to open the URL: " + c.why) << c.url;
    }
}

TEST(FetchScope, OnlyHttpsUrlsOfTheAllowedServersPass) {
    auto scope = FetchScope::create({"https://eu.api.example.com", "https://US.api.example.com:443"});
    ASSERT_TRUE(scope) << scope.error().to_string();
    EXPECT_EQ(scope->origins(),
              (std::vector<std::string>{"https://eu.api.example.com", "https://us.api.example.com"}));
    for (const std::string url : {"https://eu.api.example.com/v1/things?x=1", "https://us.api.example.com",
                                  "https://EU.api.example.com:443/any/path#frag"}) {
        EXPECT_TRUE(scope->check(url)) << url;
    }
    struct Case {
        std::string url;
        std::string why;
    };
    const Case refused[] = {
        {"http://eu.api.example.com/v1", "only https URLs are allowed"},
        {"ftp://eu.api.example.com/", "only https URLs are allowed"},
        {"https://evil.example.com/", "https://evil.example.com is not an allowed server"},
        {"https://eu.api.example.com.evil.example/", "https://eu.api.example.com.evil.example is not an allowed server"},
        {"https://eu.api.example.com:8443/", "https://eu.api.example.com:8443 is not an allowed server"},
        {"https://eu.api.example.com@evil.example/", "it carries user information"},
        {"https://user:pw@eu.api.example.com/", "it carries user information"},
        {"https://eu.api.example.com\r\nHost: evil/", "The URL holds white space or a control character"},
        {"eu.api.example.com/v1", "The URL cannot be read"},
    };
    for (const auto& c : refused) {
        auto checked = scope->check(c.url);
        ASSERT_FALSE(checked) << c.url;
        EXPECT_EQ(checked.error().detail(), "Refused to fetch the URL: " + c.why) << c.url;
    }

    // The scope itself takes origins only.
    for (const std::string bad : {"https://eu.api.example.com/path", "https://u@eu.api.example.com",
                                  "file:///tmp", "eu.api.example.com"}) {
        EXPECT_FALSE(FetchScope::create({bad})) << bad;
    }
    // An empty scope allows nothing.
    EXPECT_FALSE(FetchScope().check("https://eu.api.example.com/"));
}

// Origins in their normal form with a host name stand for themselves; any
// other is read by curl, as the URLs checked against the scope are.
TEST(FetchScope, OriginsAreReadAsCurlReadsThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.example.com", "https://api.example.com"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
        {"https://API.Example.com", "https://api.example.com"},
        {"https://api.example.com:443", "https://api.example.com"},
        {"http://localhost:08080", "http://localhost:8080"},
        {"http://127.1:8080", "http://127.0.0.1:8080"},
        {"http://0x7f.0.0.1", "http://127.0.0.1"},
        {"http://10.0.0.1", "http://10.0.0.1"},
        {"https://api.example.com.", "https://api.example.com."},
    };
    for (const auto& [origin, normal] : cases) {
        auto scope = FetchScope::create({origin});
        ASSERT_TRUE(scope) << origin << ": " << scope.error().to_string();
        EXPECT_EQ(scope->origins(), std::vector<std::string>{normal}) << origin;
        EXPECT_TRUE(scope->check(normal + "/v1")) << origin;
    }
    for (const std::string bad : {"http://localhost:0x50", "https://api.example.com:99999", "https://api.example.com/x"}) {
        EXPECT_FALSE(FetchScope::create({bad})) << bad;
    }
}

} // namespace
} // namespace tovalo::platform::shell::services
