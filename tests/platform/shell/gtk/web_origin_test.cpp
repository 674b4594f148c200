// Which addresses count as the application's own pages, which frames may be
// navigated to, and which windows may send the main window's events.
#include "platform/shell/gtk/web_origin.hpp"

#include <gtest/gtest.h>

namespace tovalo::platform::shell::gtk {
namespace {

TEST(WebOriginTest, AppOriginIsExactlyTheBundleHost) {
    EXPECT_TRUE(is_app_origin_uri("tovalo://localhost/index.html"));
    EXPECT_TRUE(is_app_origin_uri("tovalo://localhost"));
    EXPECT_TRUE(is_app_origin_uri("tovalo://localhost?x=1"));
    EXPECT_FALSE(is_app_origin_uri("tovalo://localhost.evil/index.html"));
    EXPECT_FALSE(is_app_origin_uri("tovalo://localhost:8080/index.html"));
    EXPECT_FALSE(is_app_origin_uri("zel-document://localhost/index.html"));
    EXPECT_FALSE(is_app_origin_uri("http://localhost/index.html"));
    EXPECT_FALSE(is_app_origin_uri("about:blank"));
}

TEST(WebOriginTest, AssetPathsStayInsideTheBundle) {
    struct Case {
        const char* uri;
        // nullopt stands for a refused address. An empty path is no refusal: it maps to
        // index.html.
        std::optional<std::string> path;
    };
    // Segments are judged after percent-decoding. "/a/./b//c.css" loses its "." and its empty
    // segment and gives "a/b/c.css", while "/a/%2e%2e/%2e%2e/x" decodes to "a/../../x", one step
    // above the root, and is refused. A cut-off escape, an encoded NUL and a backslash are refused
    // as well.
    const Case cases[] = {
        {"tovalo://localhost/", "index.html"},
        {"tovalo://localhost", "index.html"},
        {"tovalo://localhost/index.html?v=2#top", "index.html"},
        {"tovalo://localhost/assets/app.js", "assets/app.js"},
        {"tovalo://localhost/a/./b//c.css", "a/b/c.css"},
        {"tovalo://localhost/a%20b.png", "a b.png"},
        {"tovalo://localhost/../secret", std::nullopt},
        {"tovalo://localhost/a/%2e%2e/%2e%2e/x", std::nullopt},
        {"tovalo://localhost/a%2", std::nullopt},
        {"tovalo://localhost/a%00b", std::nullopt},
        {"tovalo://localhost/a\\b", std::nullopt},
        {"https://localhost/index.html", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_asset_path(c.uri), c.path) << c.uri;
}

// Plain http passes for a name below localhost, such as preview-1.localhost, but not for bare
// localhost on the same port.
TEST(WebOriginTest, FramesMayShowDocumentsAndLoopbackPreviewsOnly) {
    EXPECT_TRUE(is_allowed_frame_navigation("tovalo://localhost/index.html"));
    EXPECT_TRUE(is_allowed_frame_navigation("zel-document://doc/a.html"));
    EXPECT_TRUE(is_allowed_frame_navigation("http://preview-1.localhost:4312/page"));
    EXPECT_TRUE(is_allowed_frame_navigation("about:blank"));
    EXPECT_FALSE(is_allowed_frame_navigation("http://localhost:4312/"));
    // In the next three addresses ".localhost" stands in the path, inside a longer host name, or
    // before the '@' as user info. A search through the whole text would accept them; the real
    // host is foreign each time.
    EXPECT_FALSE(is_allowed_frame_navigation("http://evil.com/.localhost"));
    EXPECT_FALSE(is_allowed_frame_navigation("http://user@x.localhost.evil.com/"));
    EXPECT_FALSE(is_allowed_frame_navigation("http://a.localhost@evil.com/"));
    EXPECT_FALSE(is_allowed_frame_navigation("https://example.com/"));
    EXPECT_FALSE(is_allowed_frame_navigation("file:///etc/passwd"));
    EXPECT_FALSE(is_allowed_frame_navigation("javascript:alert(1)"));
}

// Two event names are reserved for the label "main". "session-1" may send another name, whereas
// "other" may not even send that. Labels are compared with case, so "Main" is refused.
TEST(WebOriginTest, MainWindowEventsOnlyFromMain) {
    EXPECT_TRUE(page_event_allowed("main", "app-close-session-save-acknowledged"));
    EXPECT_TRUE(page_event_allowed("main", "app-graceful-restart-requested"));
    EXPECT_FALSE(page_event_allowed("session-1", "app-close-session-save-acknowledged"));
    EXPECT_FALSE(page_event_allowed("session-1", "app-graceful-restart-requested"));
    EXPECT_TRUE(page_event_allowed("session-1", "anything-else"));
    EXPECT_FALSE(page_event_allowed("other", "anything-else"));
    EXPECT_FALSE(page_event_allowed("Main", "app-graceful-restart-requested"));
}

TEST(WebOriginTest, PolicyHasNoInlineOrRemoteScripts) {
    const std::string csp = default_content_security_policy();
    const auto start = csp.find("script-src");
    ASSERT_NE(start, std::string::npos);
    // Cuts the directive out without its ';'. Were it the last one, find would return npos and
    // substr would stop at the end of the text.
    const std::string script_src = csp.substr(start, csp.find(';', start) - start);
    // Full equality makes an added script source fail here, while the two searches below tolerate
    // further text after the match.
    EXPECT_EQ(script_src, "script-src 'self' 'wasm-unsafe-eval'");
    EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
    EXPECT_NE(csp.find("frame-src 'self' zel-document:"), std::string::npos);
}

} // namespace
} // namespace tovalo::platform::shell::gtk
