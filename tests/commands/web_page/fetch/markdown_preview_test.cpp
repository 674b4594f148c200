/*
 * Checks which of two sources answers a web page preview: a command to the user's browser through
 * the bridge, or a plain HTTP fetch. The fixture installs a scripted bridge, and a loopback server
 * plays the site, so a result's text and the recorded calls show which way was taken. In these
 * cases an address is checked first, then the bridge status is asked, then a recent client gets
 * the command; a browser failure falls back to HTTP, while an HTTP failure goes to the caller. The
 * tests without the fixture call the answer conversion, the wait calculation and the bridge's
 * built-in replies directly.
 */
#include "commands/web_page/fetch/markdown_preview.hpp"

#include "commands/web_page/browser/browser.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/browser/bridge_calls/bridge_calls.hpp"
#include "web_fetch_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace tovalo::commands::web_page::fetch {
namespace {

using nlohmann::json;
using platform::async::Task;
using tovalo::testing::LoopbackHttpServer;
using tovalo::testing::Reply;
namespace validation = security::validation;

// Wall clock, because lastClientSeenAt is compared as milliseconds since the Unix epoch; a steady
// clock has no such epoch.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A bridge whose status and answers the test scripts; it records every
// status request and command.
class ScriptedBridge final : public services::browser::bridge_calls::BrowserBridgeCalls {
public:
    // By default no client has been seen, so a test that leaves this alone takes the HTTP way.
    Result<json> status_answer = json{{"lastClientSeenAt", nullptr}};
    // A test that reaches the browser without scripting an answer gets an error here, not an
    // accidental success.
    Result<json> command_answer = Err(AppError::not_implemented("no answer scripted"));

    struct Call {
        std::string action;
        json arguments;
        std::chrono::milliseconds wait;
    };

    // The coroutine does not suspend while it holds the lock, and the lock is released as the body
    // ends. The scripted answers themselves are not guarded: tests set them between previews, when
    // no task is running.
    Task<Result<json>> status() override {
        std::lock_guard lock(mutex_);
        ++status_requests_;
        co_return status_answer;
    }
    // The call is recorded before the answer is given, so a scripted failure still counts as a
    // command sent.
    Task<Result<json>> call(std::string action, json arguments, std::chrono::milliseconds wait) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(action), std::move(arguments), wait});
        co_return command_answer;
    }
    int status_requests() {
        std::lock_guard lock(mutex_);
        return status_requests_;
    }
    // Returns a copy made under the lock, so the caller can inspect it without holding the mutex.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    int status_requests_ = 0;
    std::vector<Call> calls_;
};

class MarkdownPreview : public tovalo::testing::WebFetchTest {
protected:
    // The member initializer of bridge_ has run by the time this body does, although it is
    // declared last.
    MarkdownPreview() { services::browser::bridge_calls::install_browser_bridge_calls(bridge_); }
    // The bridge is installed process-wide, so it is taken out here for the tests that follow;
    // bridge_ is still alive at this point, as members are destroyed after the body.
    ~MarkdownPreview() override { services::browser::bridge_calls::install_browser_bridge_calls(nullptr); }

    // Scripts a client last seen this many milliseconds before now; a negative value puts the time
    // ahead of the clock.
    void seen_ago(std::int64_t ms) { bridge_->status_answer = json{{"lastClientSeenAt", now_ms() - ms}}; }
    Result<models::ChatWebPageMarkdownPreview> preview(const std::string& url) {
        return await(fetch_web_page_markdown_preview(url));
    }
    // Success gives "ok", so comparing with an expected error text also fails readably when the
    // preview unexpectedly succeeds.
    static std::string error_of(const Result<models::ChatWebPageMarkdownPreview>& r) {
        return r ? "ok" : r.error().to_string();
    }

    std::shared_ptr<ScriptedBridge> bridge_ = std::make_shared<ScriptedBridge>();
};

// Converts to "# Over HTTP" and "fetched", words the scripted browser answers do not use, so the
// text tells which way answered.
const char* kPage = "<html><head><title>Over HTTP</title></head><body><p>fetched</p></body></html>";

TEST_F(MarkdownPreview, BrowserWayOnlyForAClientSeenWithinAMinute) {
    LoopbackHttpServer server([](const tovalo::testing::SeenRequest&) { return Reply::ok(kPage, "text/html"); });
    bridge_->command_answer = json{{"success", true}, {"title", "In browser"}, {"markdown", "rendered"}};

    // One second inside the 60 s limit. The age grows while the test runs, so a value nearer the
    // limit could turn stale before it is checked.
    seen_ago(59'000);
    auto live = preview(site(server, "/a"));
    ASSERT_TRUE(live) << error_of(live);
    EXPECT_EQ(live->markdown, "# In browser\n\nrendered");
    ASSERT_EQ(bridge_->calls().size(), 1u);
    // Copied out of the temporary vector; a reference to its element would dangle after this
    // statement.
    const auto call = bridge_->calls()[0];
    EXPECT_EQ(call.action, "extract");
    // The whole object is compared, so an added, missing or changed argument fails the test.
    EXPECT_EQ(call.arguments, (json{{"url", site(server, "/a")},
                                    {"newTab", true},
                                    {"active", false},
                                    {"closeAfter", true},
                                    {"pageReadyTimeoutMs", 15000},
                                    {"stableDomMs", 800}}));
    // Equal to what browser_command_timeout gives for arguments without timeoutMs, as
    // ClampsTheRequestedWait shows.
    EXPECT_EQ(call.wait, std::chrono::seconds(55));
    // The page was not fetched over HTTP as well: a good browser answer ends the work.
    EXPECT_TRUE(server.requests().empty());

    seen_ago(61'000);
    auto stale = preview(site(server, "/a"));
    ASSERT_TRUE(stale) << error_of(stale);
    EXPECT_EQ(stale->markdown, "# Over HTTP\n\nfetched");
    // Still the one call from before, so a stale client is not even tried.
    EXPECT_EQ(bridge_->calls().size(), 1u);

    seen_ago(-5'000); // ahead of this clock still counts as live
    ASSERT_TRUE(preview(site(server, "/a")));
    EXPECT_EQ(bridge_->calls().size(), 2u);
}

TEST_F(MarkdownPreview, StatusWithoutAUsableTimeGoesToHttpSilently) {
    LoopbackHttpServer server([](const tovalo::testing::SeenRequest&) { return Reply::ok(kPage, "text/html"); });
    // The float, the string and the array hold the current time, so they are turned down for their
    // JSON type and not for their age. Adding 0.5 keeps the number a float with a fraction.
    const Result<json> statuses[] = {
        json{{"lastClientSeenAt", nullptr}},
        json{{"enabled", false}},
        json{{"lastClientSeenAt", static_cast<double>(now_ms()) + 0.5}},
        json{{"lastClientSeenAt", std::to_string(now_ms())}},
        json::array({now_ms()}),
        Err(AppError::external_service_error("bridge disabled")),
    };
    for (const auto& status : statuses) {
        bridge_->status_answer = status;
        // Capture surrounds a single preview, so the text searched below belongs to this status.
        platform::log::capture_start();
        auto result = preview(site(server, "/p"));
        const std::string log = platform::log::capture_take();
        ASSERT_TRUE(result) << error_of(result);
        EXPECT_EQ(result->title, "Over HTTP");
        // Having no usable client is an ordinary state and leaves no warning, unlike the failed
        // commands in the next test.
        EXPECT_EQ(log.find("Browser-rendered"), std::string::npos) << log;
    }
    EXPECT_TRUE(bridge_->calls().empty());
}

TEST_F(MarkdownPreview, BrowserFailuresAreLoggedAndTheHttpWayAnswers) {
    LoopbackHttpServer server([](const tovalo::testing::SeenRequest&) { return Reply::ok(kPage, "text/html"); });
    struct Case {
        Result<json> answer;
        std::string logged;
    };
    // A reported error text is passed on, and a blank one gives way to the general message. A
    // wrong type in title or url, or an answer that is a bare string, counts as invalid data. The
    // last case fails in the bridge itself, before there is an answer to read.
    const Case cases[] = {
        {json{{"success", false}, {"error", "Tab crashed"}}, "Browser-rendered web page markdown preview failed: "
                                                             "Invalid response: Tab crashed"},
        {json{{"success", false}, {"error", "  "}}, "Browser-rendered page extraction failed."},
        {json{{"success", true}, {"title", 5}}, "returned invalid data: invalid type"},
        {json{{"success", true}, {"url", nullptr}}, "returned invalid data: invalid type"},
        {json("text"), "returned invalid data: invalid type"},
        {Err(AppError::external_service_error("Browser command timed out after 55 s")), "timed out after 55 s"},
    };
    // Set once for the whole loop: the client stays live for about 59 s more, well beyond what
    // these cases need.
    seen_ago(1'000);
    for (const auto& c : cases) {
        bridge_->command_answer = c.answer;
        platform::log::capture_start();
        auto result = preview(site(server, "/p"));
        const std::string log = platform::log::capture_take();
        ASSERT_TRUE(result) << error_of(result);
        // The caller sees an ordinary HTTP preview; the browser's failure shows in the log alone.
        EXPECT_EQ(result->markdown, "# Over HTTP\n\nfetched");
        EXPECT_NE(log.find("WARN"), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST_F(MarkdownPreview, HttpErrorsReachTheCaller) {
    // The status is left at its default, with no client seen, so the request goes straight to this
    // 404 and nothing is left to fall back to.
    LoopbackHttpServer server({Reply::status(404)});
    EXPECT_EQ(error_of(preview(site(server, "/gone"))), "Invalid response: Page returned HTTP status 404 Not Found");
}

TEST_F(MarkdownPreview, InvalidOrLocalAddressesFailBeforeTheBridge) {
    // A live client makes the bridge eligible, so the zero counts below come from the address
    // check and not from a missing browser.
    seen_ago(0);
    for (const std::string url : {"not a url", "ftp://site.test/", "http://localhost/", "http://10.0.0.5/",
                                  "http://user:pw@site.test/"}) {
        EXPECT_FALSE(preview(url)) << url;
    }
    // Even the status was not asked for: validation comes ahead of any contact with the bridge.
    EXPECT_EQ(bridge_->status_requests(), 0);
    EXPECT_TRUE(bridge_->calls().empty());
}

TEST_F(MarkdownPreview, ANameOnAPrivateAddressIsNeverOpenedInTheBrowser) {
    seen_ago(0);
    // Scripted to succeed, so that a command sent by mistake would yield a preview and not the
    // expected error.
    bridge_->command_answer = json{{"success", true}, {"markdown", "private"}};
    // Replaces the fixture's resolver and loopback policy with a private answer and the real
    // public-address check. Being local, it is destroyed before the fixture's own seams, which
    // keeps the nesting in order.
    validation::ScopedFetchTestSeams private_name(validation::FetchSeams{
        [](const std::string&, std::uint16_t) {
            return Result<std::vector<platform::url::IpAddress>>(
                std::vector{*platform::url::parse_ip_literal("10.0.0.5")});
        },
        &validation::validate_public_ip, std::chrono::seconds(5)});
    EXPECT_EQ(error_of(preview("https://intranet.example/")),
              "Invalid argument: Local network hosts cannot be previewed.");
    EXPECT_TRUE(bridge_->calls().empty());
}

TEST(BrowserExtractResult, ReadsTheExtensionAnswer) {
    // The spaces and capitals show what is kept and what is normalised: the record repeats this
    // text exactly, while the title taken from the host is "site.test".
    const std::string source = " HTTPS://Site.Test/a ";
    // Blank fields count as absent: the url falls back to the source, the markdown to the plain
    // text, and the missing title to the host. The unknown key is ignored.
    auto text_only = browser::browser_extract_result_to_preview(
        source, json{{"success", true}, {"url", " "}, {"markdown", " \n"}, {"text", "plain words"}, {"extra", 1}});
    ASSERT_TRUE(text_only);
    EXPECT_EQ(text_only->markdown, "# site.test\n\nplain words");
    EXPECT_EQ(text_only->final_url, source);
    EXPECT_EQ(text_only->source_url, source);

    // The answer may also be an array, read by position; the url in third place is trimmed before
    // it becomes final_url.
    auto redirected = browser::browser_extract_result_to_preview(
        source, json::array({true, "Title", " https://site.test/b ", "body", "", ""}));
    ASSERT_TRUE(redirected);
    EXPECT_EQ(redirected->final_url, "https://site.test/b");
    EXPECT_EQ(redirected->markdown, "# Title\n\nbody");

    // Without a success field the answer is a failure, with the general message since no error
    // text came along.
    auto failed = browser::browser_extract_result_to_preview(source, json::object());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Invalid response: Browser-rendered page extraction failed.");
}

TEST(BrowserCommandTimeout, ClampsTheRequestedWait) {
    using services::browser::bridge_calls::browser_command_timeout;
    using std::chrono::milliseconds;
    // The expected values fit 25 s added to a request held between 1 s and 120 s: 10 becomes 1000
    // + 25000 = 26000, 5000.7 loses its fraction and becomes 30000, and 1e9 becomes 120000 + 25000
    // = 145000. A missing or non-numeric timeoutMs gives 55000.
    EXPECT_EQ(browser_command_timeout(json::object()), milliseconds(55'000));
    EXPECT_EQ(browser_command_timeout(json{{"timeoutMs", "5000"}}), milliseconds(55'000));
    EXPECT_EQ(browser_command_timeout(json{{"timeoutMs", 10}}), milliseconds(26'000));
    EXPECT_EQ(browser_command_timeout(json{{"timeoutMs", 5000.7}}), milliseconds(30'000));
    EXPECT_EQ(browser_command_timeout(json{{"timeoutMs", 1e9}}), milliseconds(145'000));
}

// Without a running bridge (the program's own answer, nothing installed by the test).
TEST(BrowserBridgeDefault, HasSeenNoClientAndRefusesCommands) {
    // The app handle is global to the process, so it is cleared to keep an earlier test from
    // influencing the bridge's answers.
    platform::shell::reset_global_app_handle_for_tests();
    auto status = platform::async::block_on(platform::async::Runtime::global(),
                                            services::browser::bridge_calls::browser_bridge_status(),
                                            std::chrono::seconds(5));
    // Two results are nested: the outer tells whether the task finished within 5 s, the inner what
    // the bridge answered.
    ASSERT_TRUE(status && *status);
    EXPECT_FALSE(browser_client_is_live(**status, now_ms()));
    auto call = platform::async::block_on(
        platform::async::Runtime::global(),
        services::browser::bridge_calls::call_user_browser_with_timeout("extract", json::object(),
                                                                        std::chrono::seconds(1)),
        std::chrono::seconds(5));
    ASSERT_TRUE(call);
    // The task finished, and the refusal is its answer; a timeout would have failed the line
    // above.
    ASSERT_FALSE(*call);
    EXPECT_EQ(call->error().to_string(),
              "External service error: Tovalo browser bridge is disabled. Enable it in Settings > Connections before "
              "using Chrome browser tools.");
}

} // namespace
} // namespace tovalo::commands::web_page::fetch

namespace tovalo::commands::web_page::fetch {
namespace {

// The typed address has outer spaces, capitals and an inner space. The browser receives the
// trimmed form with a lower-case scheme and host and "%20", while the record keeps the caller's
// characters.
TEST_F(MarkdownPreview, TheBrowserGetsTheNormalisedAddressAndTheRecordTheCallersText) {
    seen_ago(0);
    bridge_->command_answer = json{{"success", true}, {"markdown", "m"}};
    LoopbackHttpServer server({Reply::ok("unused")});
    const std::string typed = "  HTTP://Site.TEST:" + std::to_string(server.port()) + "/a b ";
    auto result = preview(typed);
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(result->source_url, typed);
    // The scripted answer has no url, so the final address is the typed text and not the
    // normalised one.
    EXPECT_EQ(result->final_url, typed);
    EXPECT_EQ(result->title, "site.test");
    ASSERT_EQ(bridge_->calls().size(), 1u);
    EXPECT_EQ(bridge_->calls()[0].arguments["url"], site(server, "/a%20b"));
}

} // namespace
} // namespace tovalo::commands::web_page::fetch
