// The document preview over the real HTTP client: the secret path, the three
// headers, the empty answers and the broken content lock.
#include "services/agent_tools/html_document/worker/preview.hpp"

#include "commands/filesystem/html_preview/theme.hpp"
#include "platform/net/http_client.hpp"
#include "services/agent_tools/html_document/document/content_checks.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace tovalo::services::agent_tools::html_document::worker {
namespace {

using platform::net::HttpClient;
using platform::net::HttpRequest;
using platform::net::HttpResponse;

// Throws instead of using ASSERT, which GoogleTest allows only in functions that return void. The
// exception fails the calling test at once, so callers can use the pointer without a check.
std::unique_ptr<DocumentPreview> started_preview() {
    auto preview = DocumentPreview::start();
    if (!preview) throw std::runtime_error("the preview did not start: " + preview.error().message);
    return std::move(*preview);
}

// Sends one request with a new client. HTTP errors such as 404 or 503 come back as ordinary
// responses; only a transport failure throws. The timeouts keep a hanging preview from blocking
// the test run.
HttpResponse fetch(const std::string& url, std::string method = "GET") {
    HttpClient::Options options;
    options.connect_timeout = std::chrono::seconds(2);
    options.request_timeout = std::chrono::seconds(5);
    auto client = MUST(HttpClient::create(options));
    HttpRequest request = HttpRequest::get(url);
    request.method = std::move(method);
    auto response = client->send(request);
    if (!response) throw std::runtime_error(url + ": " + response.error().to_string());
    return std::move(*response);
}

constexpr std::string_view kDraft = "<!doctype html><html lang=\"en\"><head><title>T</title></head><body><main>x</main></body></html>";

TEST(DocumentPreviewTest, ServesTheDraftAtItsTokenWithExactlyThreeHeaders) {
    auto preview = started_preview();
    // The whole address must match: the IPv4 loopback host, some port, and a token of 32 lowercase
    // hex digits with nothing after it.
    EXPECT_TRUE(std::regex_match(preview->url(), std::regex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}"))) << preview->url();

    // The preview already listens but has no HTML yet, so even the right token answers 404.
    const auto before = fetch(preview->url());
    EXPECT_EQ(before.status, 404);
    EXPECT_EQ(before.body, "");

    ASSERT_TRUE(preview->set_html(std::string(kDraft)));
    const auto published = commands::filesystem::html_preview::theme::published_theme();
    // The theme may be absent, which is passed as a null pointer. Building the expected body with
    // the same call lets the test hold in both cases.
    const std::string themed = commands::filesystem::html_preview::theme::with_theme(
        kDraft, published ? &*published : nullptr, true);
    // One set_html serves all three addresses: the draft number in an address does not select the
    // content.
    for (const auto& url : {preview->url(), preview->draft_url(1), preview->draft_url(7)}) {
        const auto response = fetch(url);
        EXPECT_EQ(response.status, 200) << url;
        EXPECT_EQ(response.body, themed) << url;
        std::vector<std::pair<std::string, std::string>> others;
        for (const auto& [name, value] : response.headers) {
            std::string lower = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Names are lowercased because HTTP header names ignore case, and content-length is
            // left out of the list. The comparison below fixes the order of the other three as
            // well as their values.
            if (lower != "content-length") others.emplace_back(lower, value);
        }
        EXPECT_EQ(others, (std::vector<std::pair<std::string, std::string>>{
                              {"content-type", "text/html; charset=utf-8"},
                              {"content-security-policy", std::string(document::kContentPolicy)},
                              {"cache-control", "no-store"}}))
            << url;
    }

    ASSERT_TRUE(preview->set_html("<p>second</p>"));
    // The address of draft 1 now shows the second page, since only the latest HTML is kept.
    EXPECT_EQ(fetch(preview->draft_url(1)).body.find("second") != std::string::npos, true);
}

TEST(DocumentPreviewTest, AnswersNothingButTheTokenAndRefusesOtherMethods) {
    auto preview = started_preview();
    // With a draft in place, the 404 answers below come from the path and not from missing
    // content.
    ASSERT_TRUE(preview->set_html(std::string(kDraft)));
    const std::string url = preview->url();
    const std::string origin = url.substr(0, url.rfind('/'));
    const std::string token = url.substr(url.rfind('/') + 1);
    std::string upper = token;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A token of digits only would have no letters to raise, and the first case would then ask for
    // the real address.
    ASSERT_NE(upper, token);

    struct Case {
        std::string method;
        std::string url;
        long status;
    };
    for (const auto& c : std::vector<Case>{{"GET", origin + "/" + upper, 404},
                                           {"GET", origin + "/0123456789abcdef0123456789abcdef", 404},
                                           {"GET", origin + "/", 404},
                                           {"GET", url + "/more", 404},
                                           {"POST", url, 405}}) {
        const auto response = fetch(c.url, c.method);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.url;
        EXPECT_EQ(response.body, "") << c.url;
    }
}

TEST(DocumentPreviewTest, ABrokenContentLockAnswers503AndRefusesNewHtml) {
    auto preview = started_preview();
    // Content is set first, so the 503 below can be told from the 404 that an empty preview gives.
    ASSERT_TRUE(preview->set_html(std::string(kDraft)));
    preview->break_content_lock_for_tests();
    const auto response = fetch(preview->url());
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, "");
    const auto refused = preview->set_html("<p>new</p>");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Document preview state is unavailable.");
}

TEST(DocumentPreviewTest, ShowsDraftComparesTheWholeAddressButTheFragment) {
    auto preview = started_preview();
    const std::string three = preview->draft_url(3);
    EXPECT_TRUE(preview->shows_draft(three, 3));
    // A fragment only moves within the page, so it still counts as the same draft. An added query
    // part, a different number or no draft number does not.
    EXPECT_TRUE(preview->shows_draft(three + "#part-2", 3));
    EXPECT_FALSE(preview->shows_draft(preview->draft_url(2), 3));
    EXPECT_FALSE(preview->shows_draft(three + "&x=1", 3));
    EXPECT_FALSE(preview->shows_draft(preview->url(), 3));
    EXPECT_FALSE(preview->shows_draft(std::nullopt, 3));
    EXPECT_FALSE(preview->shows_draft(std::string("not a url"), 3));
}

TEST(DocumentPreviewTest, TwoPreviewsGetTwoPortsAndTokensAndADroppedOneIsRefused) {
    auto first = started_preview();
    auto second = started_preview();
    const std::string a = first->url();
    const std::string b = second->url();
    // The part before the last slash holds the port, the part from it on the token, so both are
    // compared separately.
    EXPECT_NE(a.substr(0, a.rfind('/')), b.substr(0, b.rfind('/')));
    EXPECT_NE(a.substr(a.rfind('/')), b.substr(b.rfind('/')));

    // Destroys the preview while its address lives on in the copied string.
    first.reset();
    auto client = MUST(HttpClient::create());
    // fetch() would throw here. The classified call shows that the connection itself was refused,
    // so the port no longer listens.
    const auto outcome = client->send_classified(HttpRequest::get(a));
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.failure, platform::net::TransportFailure::Connect);
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::worker
