// The "zel-document" scheme as the preview frame meets it: one response per
// request, each with the fixed headers.
#include "commands/filesystem/html_preview/protocol.hpp"

#include "commands/filesystem/html_preview/previews.hpp"
#include "commands/filesystem/html_preview/theme.hpp"
#include "platform/async/runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <thread>

namespace tovalo::commands::filesystem::html_preview::protocol {
namespace {

namespace fs = std::filesystem;
using platform::shell::SchemeRequest;
using platform::shell::SchemeResponse;

// Sends requests for zel-document URLs and checks the status, body and headers of the answers.
// SetUp opens one preview under a fixed id; a URL names it through its host, and the path is
// decoded and looked up inside the previewed folder. Pages get a script and, once a theme is
// published, a style, while other files go out unchanged. The last test goes through the
// registered handler to see which thread answers; the others call response directly.
constexpr std::string_view kId = "6f5d6e5a-8a39-4a0c-9d36-2f4f0c6f3e11";
// Has a head for the style to go into and no newline at its end, so the newline before the script
// in the expected body is added by the answer.
const std::string kPage = "<html><head><title>t</title></head><body><a href='b.html'>b</a></body></html>";

void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string body_text(const SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Names are matched with their exact case. A missing header gives an empty string, the same as a
// header with an empty value.
std::string header(const SchemeResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return {};
}

// Compares the full list, so an extra or missing header fails as well as a wrong value. The
// sandbox lacks allow-same-origin, which gives the page an opaque origin; its scripts' fetches
// from its own folder then count as cross-origin and need the Access-Control-Allow-Origin
// wildcard.
void expect_fixed_headers(const SchemeResponse& r, std::string_view content_type, std::string_view what) {
    const platform::shell::IpcHeaders expected = {
        {"Content-Type", std::string(content_type)},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy", "sandbox allow-scripts; object-src 'none'; frame-src https: http:; base-uri 'self'"},
    };
    EXPECT_EQ(r.headers, expected) << what;
}

class DocumentSchemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_html_previews_for_tests();
        site = fs::canonical(tmp.path()) / "site";
        write_file(site / "index.html", kPage);
        write_file(site / "style.css", "p{}");
        write_file(site / "my file.css", "q{}");
        // With its own etc/hosts in the site, a request for //etc/hosts shows by its body that the
        // lookup stays in the site and does not reach the machine's file.
        write_file(site / "etc" / "hosts", "own hosts");
        write_file(site / "a+b.txt", "plus");
        write_file(site / ".env", "SECRET=1");
        auto opened = platform::async::block_on(platform::async::Runtime::global(),
                                                open_html_preview({std::string(kId), (site / "index.html").string(),
                                                                   site.string()}),
                                                tovalo::testing::kHangGuard);
        // The first part says that the opening ended in time, the second that it succeeded. A
        // fatal failure in SetUp keeps the test body from running without a preview.
        ASSERT_TRUE(opened && *opened);
    }
    // Previews are registered process-wide: the next test opens the same id.
    void TearDown() override { close_html_preview(kId); }

    // Joins the path to the host as it stands, so callers bring the leading slash, query and
    // escapes themselves. An empty path gives a URL that ends at the host.
    SchemeResponse get(std::string_view path, std::string method = "GET") {
        return response(SchemeRequest{fmt::format("zel-document://{}.localhost{}", kId, path), std::move(method), {}});
    }

    testing::TempDir tmp;
    testing::ScopedEnv home{"HOME", tmp.path().c_str()};
    fs::path site;
};

TEST_F(DocumentSchemeTest, MethodsOtherThanGetAndHead) {
    for (std::string uri : {fmt::format("zel-document://{}.localhost/index.html", kId),
                            std::string("zel-document://nothing/x")}) {
        // OPTIONS does not depend on the URL: the second one names no preview and still gets 204
        // with an empty body.
        auto options = response(SchemeRequest{uri, "OPTIONS", {}});
        EXPECT_EQ(options.status, 204);
        EXPECT_TRUE(options.body.empty());
        expect_fixed_headers(options, "text/plain", "OPTIONS");
    }
    // Method names are compared with their case, so "get" is refused like POST.
    for (std::string method : {"POST", "PUT", "DELETE", "get"}) {
        auto refused = get("/index.html", method);
        EXPECT_EQ(refused.status, 405) << method;
        EXPECT_EQ(body_text(refused), "Document resources are read-only.");
        expect_fixed_headers(refused, "text/plain", method);
    }
}

TEST_F(DocumentSchemeTest, PagesGetTheScriptAndThePublishedTheme) {
    auto page = get("/index.html");
    EXPECT_EQ(page.status, 200);
    expect_fixed_headers(page, "text/html", "page");
    // The script follows the end of the page on a new line. No theme is published yet, so nothing
    // else is added.
    EXPECT_EQ(body_text(page), kPage + fmt::format("\n<script>{}</script>", kNavigationScript));

    // HEAD gives the same status and type as GET for the page, but an empty body.
    auto head = get("/index.html", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header(head, "Content-Type"), "text/html");
    EXPECT_TRUE(head.body.empty());

    // An empty path is the root's index.html.
    EXPECT_EQ(body_text(get("/")), body_text(page));
    EXPECT_EQ(body_text(get("")), body_text(page));

    nlohmann::json palette = nlohmann::json::object();
    for (auto key : theme::kDocumentPaletteKeys) palette[std::string(key)] = "#ABCdef";
    palette["paper"] = "#0000Ff";
    auto published = theme::read_document_theme({{"activeMode", "dark"}, {"light", palette}, {"dark", palette}});
    ASSERT_TRUE(published);
    // The preview was opened in SetUp, before this theme was published, and still shows it: the
    // frame gets the current theme, unlike viewer reads, which keep the one from opening.
    theme::publish_document_theme(*published);
    const std::string themed = body_text(get("/index.html"));
    const auto style = themed.find("<style id=\"tvo-theme\">:root{--tvo-paper:#0000Ff;");
    ASSERT_NE(style, std::string::npos) << themed;
    EXPECT_EQ(themed.find("@media"), std::string::npos); // the frame gets the active palette only
    // Both searches give the same position when the first closing style tag is directly followed
    // by the closing head tag, so the style is the last thing in the head.
    EXPECT_EQ(themed.find("</style></head>"), themed.find("</style>"));
    EXPECT_TRUE(themed.ends_with("</script>"));
    // Other files are served as they are.
    EXPECT_EQ(body_text(get("/style.css")), "p{}");
}

TEST_F(DocumentSchemeTest, ResourcePaths) {
    struct Case {
        std::string path;
        int status;
        std::string body;
        // The default is the type that refusals carry; each served file states its own.
        std::string content_type = "text/plain; charset=utf-8";
    };
    const std::string outside = "Security error: Resource is outside the document folder";
    // Query and fragment are cut off and leading slashes stripped before the escapes are decoded.
    // That order decides two cases: //etc/hosts becomes etc/hosts in the site, while /%2Fetc/hosts
    // still begins with a slash after decoding and is refused. A plus stays a plus and is not read
    // as a space. In /%ff.css the bad byte is the first one left after stripping, hence index 0.
    const Case cases[] = {
        {"/style.css?v=2", 200, "p{}", "text/css"},
        {"/style.css#top", 200, "p{}", "text/css"},
        {"///style.css", 200, "p{}", "text/css"},
        {"/my%20file.css", 200, "q{}", "text/css"},
        {"/a+b.txt", 200, "plus", "text/plain"},
        {"/a%2Bb.txt", 200, "plus", "text/plain"},
        {"//etc/hosts", 200, "own hosts", "application/octet-stream"},
        {"/%2e%2e/x", 404, outside},
        {"/%2Fetc/hosts", 404, outside},
        {"/a%3Ab", 404, outside},
        {"/x%00y", 404, outside},
        {"/.env", 404, "Security error: The document cannot read this file"},
        {"/missing.css", 404, "File system error: Cannot open HTML document resource: No such file or directory"},
        {"/%ff.css", 404, "Validation error: invalid utf-8 sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(body_text(r), c.body) << c.path;
        expect_fixed_headers(r, c.content_type, c.path);
    }
}

TEST_F(DocumentSchemeTest, HostNamesThePreview) {
    // The host must end in .localhost, in lower case. An empty id passes that test and is then
    // answered as a closed preview, just like an id that was not opened.
    const std::pair<std::string, std::string> cases[] = {
        {fmt::format("zel-document://{}/index.html", kId), "Validation error: Invalid HTML preview URL"},
        {fmt::format("zel-document://{}.LOCALHOST/index.html", kId), "Validation error: Invalid HTML preview URL"},
        {"zel-document:index.html", "Validation error: Invalid HTML preview URL"},
        {"zel-document://.localhost/index.html",
         "Validation error: HTML preview is closed. Open the document again."},
        {"zel-document://7a5d6e5a-8a39-4a0c-9d36-2f4f0c6f3e11.localhost/index.html",
         "Validation error: HTML preview is closed. Open the document again."},
    };
    for (const auto& [uri, body] : cases) {
        auto r = response(SchemeRequest{uri, "GET", {}});
        EXPECT_EQ(r.status, 404) << uri;
        EXPECT_EQ(body_text(r), body) << uri;
        expect_fixed_headers(r, "text/plain; charset=utf-8", uri);
    }
    // The same URL that served the page is refused after closing. TearDown closes the id once
    // more, which does nothing.
    close_html_preview(kId);
    EXPECT_EQ(body_text(get("/index.html")), "Validation error: HTML preview is closed. Open the document again.");
}

// The shell's request thread only hands the request over: the answer comes
// from the blocking pool.
TEST_F(DocumentSchemeTest, TheHandlerAnswersFromTheBlockingPool) {
    // register_scheme adds its handler to the setup object, so the test can take it from there and
    // call it without starting a shell.
    platform::shell::DesktopShellSetup setup;
    register_scheme(setup);
    ASSERT_EQ(setup.schemes.size(), 1u);
    EXPECT_EQ(setup.schemes[0].first, "zel-document");
    // Carries the thread's id along with the response, because the callback can read it only while
    // running on that thread.
    std::promise<std::pair<std::thread::id, SchemeResponse>> answered;
    auto future = answered.get_future();
    setup.schemes[0].second(SchemeRequest{fmt::format("zel-document://{}.localhost/style.css", kId), "GET", {}},
                            [&answered](SchemeResponse r) { answered.set_value({std::this_thread::get_id(), std::move(r)}); });
    // Bounds the wait: get() alone would block for good if no answer came.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [thread, r] = future.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_text(r), "p{}");
}

} // namespace
} // namespace tovalo::commands::filesystem::html_preview::protocol
