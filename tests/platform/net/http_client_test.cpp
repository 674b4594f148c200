#include "platform/net/http_client.hpp"

#include "error/app_error.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child.hpp"
#include "support/loopback_http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/async/runtime.hpp"

namespace tovalo::platform::net {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::Reply;
using testing::Route;
using testing::SeenRequest;

constexpr std::size_t kMiB = 1024 * 1024;

std::shared_ptr<HttpClient> client(HttpClient::Options options = {}) {
    auto c = HttpClient::create(options);
    EXPECT_TRUE(c);
    return *c;
}

// `size` zero bytes, gzip-compressed (about a thousandth of the size).
std::string gzip_of_zeros(std::size_t size) {
    auto r = process::run(process::Command("sh").args({"-c", fmt::format("head -c {} /dev/zero | gzip -c", size)}),
                          std::chrono::seconds(30));
    EXPECT_TRUE(r && r->status.success());
    return r ? r->stdout_bytes : std::string();
}

std::string gzip_head(std::size_t length) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                       length);
}

TEST(HttpClient, DefaultTimeOuts) {
    auto c = client();
    EXPECT_EQ(c->options().connect_timeout, 10s);
    EXPECT_EQ(c->options().request_timeout, 30s);
}

TEST(HttpClient, GetReturnsStatusHeadersAndBody) {
    LoopbackHttpServer server({Reply::status(404, "{\"error\":\"nope\"}", "X-Answer: 42\r\n")});
    auto r = client()->send(HttpRequest::get(server.url("/missing")).header("X-Custom", "v1"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 404);
    EXPECT_FALSE(r->is_success());
    EXPECT_EQ(r->header("x-answer"), "42");
    EXPECT_EQ(r->body, "{\"error\":\"nope\"}");
    EXPECT_EQ(r->json().value()["error"], "nope");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/missing");
    EXPECT_EQ(seen[0].header("x-custom"), "v1");
}

TEST(HttpClient, PostsJsonBodies) {
    LoopbackHttpServer server([](const SeenRequest& req) { return Reply::ok(req.body, "application/json"); });
    auto r = client()->send(HttpRequest::post(server.url("/echo")).json({{"b", 2}, {"a", "x"}}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->json().value(), (nlohmann::json{{"a", "x"}, {"b", 2}}));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"a":"x","b":2})");
}

TEST(HttpClient, JsonBodiesGoThroughTheStrictReader) {
    const std::pair<std::string, std::string> bad[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {"\xEF\xBB\xBF{}", ""},
        {std::string("{}\0garbage", 10), ""},
        {std::string(100000, '[') + std::string(100000, ']'), "recursion limit exceeded"},
    };
    for (const auto& [body, detail] : bad) {
        HttpResponse response;
        response.body = body;
        auto r = response.json();
        ASSERT_FALSE(r) << body.substr(0, 20);
        EXPECT_EQ(r.error().kind(), ErrorKind::JsonError);
        EXPECT_NE(r.error().detail().find(detail), std::string::npos) << r.error().detail();
    }
}

TEST(HttpClient, ARedirectIsFollowedWithTheMethodItCallsFor) {
    struct Case {
        int status;
        std::string method; // of the first request
        std::string followed_method;
        bool body_kept;
    };
    const Case cases[] = {
        {303, "POST", "GET", false}, {303, "PUT", "GET", false},  {301, "POST", "GET", false},
        {302, "POST", "GET", false}, {302, "PUT", "PUT", true},   {307, "POST", "POST", true},
        {308, "PUT", "PUT", true},   {301, "GET", "GET", false},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server({Reply::redirect(c.status, "/b"), Reply::ok("done")});
        auto request = HttpRequest::post(server.url("/a")).json({{"k", 1}});
        request.method = c.method;
        if (c.method == "GET") {
            request.body.reset();
            request.headers.clear();
        }
        auto r = client()->send(request);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "done");
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].method, c.followed_method) << c.status << " " << c.method;
        EXPECT_EQ(seen[1].target, "/b");
        EXPECT_EQ(seen[1].body, c.body_kept ? R"({"k":1})" : "") << c.status << " " << c.method;
        EXPECT_EQ(seen[1].header("Content-Type").has_value(), c.body_kept) << c.status << " " << c.method;
    }

    // A POST without a body still says how long its body is.
    LoopbackHttpServer server({Reply::ok("")});
    ASSERT_TRUE(client()->send(HttpRequest::post(server.url("/empty"))));
    EXPECT_EQ(server.requests().at(0).header("Content-Length"), "0");
}

TEST(HttpClient, CredentialsNeverFollowARedirectToAnotherOrigin) {
    auto with_credentials = [](std::string url) {
        return HttpRequest::get(std::move(url))
            .secret_header("X-Api-Key", "key-1")
            .header("Authorization", "Bearer t")
            .header("cookie", "s=1")
            .header("Proxy-Authorization", "Basic p")
            .header("X-Trace", "t-1");
    };
    const std::string_view credentials[] = {"X-Api-Key", "Authorization", "Cookie", "Proxy-Authorization"};

    // To another port: the credentials stay behind, other headers go on.
    LoopbackHttpServer other({Reply::ok("there")});
    LoopbackHttpServer first({Reply::redirect(302, other.url("/landing"))});
    auto r = client()->send(with_credentials(first.url("/start")));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->body, "there");
    auto at_first = first.requests().at(0);
    auto at_other = other.requests().at(0);
    for (auto name : credentials) {
        EXPECT_TRUE(at_first.header(name).has_value()) << name;
        EXPECT_FALSE(at_other.header(name).has_value()) << name;
    }
    EXPECT_EQ(at_other.header("X-Trace"), "t-1");

    // Within the origin they are kept; once dropped, a redirect back does not restore them.
    std::string home_origin;
    LoopbackHttpServer away([&](const SeenRequest&) { return Reply::redirect(307, home_origin + "/back"); });
    LoopbackHttpServer home([&](const SeenRequest& req) {
        if (req.target == "/start") return Reply::redirect(301, "/same");
        if (req.target == "/same") return Reply::redirect(302, away.url("/away"));
        return Reply::ok("home");
    });
    home_origin = home.origin();
    auto chain = client()->send(with_credentials(home.url("/start")));
    ASSERT_TRUE(chain) << chain.error().to_string();
    EXPECT_EQ(chain->body, "home");
    auto seen = home.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (auto name : credentials) {
        EXPECT_TRUE(seen[1].header(name).has_value()) << "same origin: " << name;
        EXPECT_FALSE(seen[2].header(name).has_value()) << "back home: " << name;
    }
}

TEST(HttpClient, RedirectsAreBoundedAndStayOnTheWeb) {
    LoopbackHttpServer loop([](const SeenRequest&) { return Reply::redirect(302, "/again"); });
    auto r = client()->send(HttpRequest::get(loop.url("/")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
    EXPECT_EQ(r.error().detail(), "Maximum (10) redirects followed");
    EXPECT_EQ(loop.requests().size(), 11u);

    int hops = 0;
    LoopbackHttpServer ten([&](const SeenRequest&) {
        return ++hops <= 10 ? Reply::redirect(302, fmt::format("/{}", hops)) : Reply::ok("arrived");
    });
    auto arrived = client()->send(HttpRequest::get(ten.url("/")));
    ASSERT_TRUE(arrived) << arrived.error().to_string();
    EXPECT_EQ(arrived->body, "arrived");

    LoopbackHttpServer to_file({Reply::redirect(302, "file:///etc/passwd")});
    auto file = client()->send(HttpRequest::get(to_file.url("/")));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().detail(), "Refused to follow a redirect to a file URL: only http and https");
}

TEST(HttpClient, RefusesRequestsThatCouldChangeWhatReachesTheWire) {
    LoopbackHttpServer server([](const SeenRequest&) { return Reply::ok("secret"); });
    struct Case {
        std::string method;
        std::string url_suffix;
        std::pair<std::string, std::string> header;
        std::string detail;
    };
    const std::string ok_header_name = "X-Fine";
    const Case cases[] = {
        {"GET", "/", {"X-Evil", "a\r\nInjected: yes"}, "must not contain CR, LF or NUL"},
        {"GET", "/", {"X-Evil", "a\nb"}, "must not contain CR, LF or NUL"},
        {"GET", "/", {"X-Evil", std::string("a\0b", 3)}, "must not contain CR, LF or NUL"},
        {"GET", "/", {"X-Evil\r\nInjected", "v"}, "must not contain CR, LF or NUL"},
        {"GET", "/", {"X-Evil:Injected", "v"}, "Refused to send header \"X-Evil:Injected\": a header name must be an HTTP token"},
        {"GET", "/", {"X Evil", "v"}, "a header name must be an HTTP token"},
        {"GET", "/", {"", "v"}, "Refused to send a header without a name"},
        {"GET\r\nX-Injected: 1", "/", {ok_header_name, "v"}, "Refused to send method \"GET\": a method must be an HTTP token"},
        {"GET /other HTTP/1.1\r\n", "/", {ok_header_name, "v"}, "a method must be an HTTP token"},
        {"", "/", {ok_header_name, "v"}, "a method must be an HTTP token"},
        {"GET", std::string("/ok\0/../secret", 14), {ok_header_name, "v"}, "the URL holds a control character or NUL"},
        {"GET", "/ok\r\nX-Injected: 1", {ok_header_name, "v"}, "the URL holds a control character or NUL"},
    };
    for (const auto& c : cases) {
        auto request = HttpRequest::get(server.url(c.url_suffix)).header(c.header.first, c.header.second);
        request.method = c.method;
        auto r = client()->send(request);
        ASSERT_FALSE(r) << c.detail;
        EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
        EXPECT_NE(r.error().detail().find(c.detail), std::string::npos) << r.error().detail();
    }
    EXPECT_TRUE(server.requests().empty());

    // The refusal shows the URL as a log line does: no query, no password,
    // and no more of it than the cap of quoted input.
    for (const std::string& url : {std::string("http://user:pw-secret@127.0.0.1:9/p?key=query-secret#f\r\n"),
                                   std::string("http://127.0.0.1:9/p?key=query-secret\x01"),
                                   "http://127.0.0.1:9/" + std::string(64 * 1024, 'p') + "\n"}) {
        auto r = client()->send(HttpRequest::get(url));
        ASSERT_FALSE(r);
        const std::string& detail = r.error().detail();
        EXPECT_TRUE(detail.ends_with(": the URL holds a control character or NUL")) << detail.substr(0, 300);
        EXPECT_EQ(detail.find("secret"), std::string::npos) << detail;
        EXPECT_LE(detail.size(), 2 * error::kQuotedInputLimit + 100) << detail.substr(0, 300);
    }
    EXPECT_EQ(describe(HttpRequest::get("https://user:pw-secret@example.com/x?key=query-secret")),
              "GET https://user:[redacted]@example.com/x");

    // Any token is a method.
    auto propfind = HttpRequest::get(server.url("/dav"));
    propfind.method = "PROPFIND";
    ASSERT_TRUE(client()->send(propfind));
    EXPECT_EQ(server.requests().at(0).method, "PROPFIND");
}

TEST(HttpClient, TimeOutsAreAlwaysBounded) {
    // The server never answers and holds the connection open: only a time-out
    // ends a request, and the connect limit no longer applies once connected.
    LoopbackHttpServer server([](const SeenRequest&) { return Reply::silent(); });
    auto r = client({10s, 300ms})->send(HttpRequest::get(server.url("/slow")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
    EXPECT_NE(r.error().detail().find("timed out"), std::string::npos) << r.error().detail();

    // A request's own time-out takes precedence over the client's, which would
    // outlast the test's own limit.
    auto own = HttpRequest::get(server.url("/slow"));
    own.timeout = 200ms;
    auto r2 = client({10s, std::chrono::hours(1)})->send(own);
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().detail().find("timed out"), std::string::npos) << r2.error().detail();

    // Zero or less is a caller's mistake, never "no time-out".
    const auto requests_before = server.requests().size();
    for (auto bad : {0ms, -1ms}) {
        auto none = HttpRequest::get(server.url("/slow"));
        none.timeout = bad;
        auto refused = client()->send(none);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(refused.error().detail(),
                  fmt::format("An HTTP request time-out must be more than zero, not {} ms", bad.count()));
        for (auto options : {HttpClient::Options{bad, 30s}, HttpClient::Options{10s, bad}}) {
            auto c = HttpClient::create(options);
            ASSERT_FALSE(c);
            EXPECT_EQ(c.error().kind(), ErrorKind::InvalidArgument);
        }
    }
    EXPECT_EQ(server.requests().size(), requests_before);
}

TEST(HttpClient, BodiesAreBoundedOnTheirDecodedSize) {
    const std::string bomb = gzip_of_zeros(65 * kMiB); // about 64 KiB on the wire
    ASSERT_LT(bomb.size(), kMiB);
    struct Case {
        std::string name;
        Reply reply;
        std::size_t limit;
        std::string error; // empty: succeeds with a body of `size`
        std::size_t size = 0;
    };
    const Case cases[] = {
        {"huge body", Reply::status(200, std::string(2 * kMiB, 'x')), kMiB, "Response body exceeds the limit of 1 MiB"},
        {"gzip bomb under the default limit", Reply::raw(gzip_head(bomb.size()) + bomb), kDefaultMaxBodyBytes,
         "Response body exceeds the limit of 64 MiB"},
        {"gzip bomb with a raised limit", Reply::raw(gzip_head(bomb.size()) + bomb), 66 * kMiB, "", 65 * kMiB},
        {"endless body", Reply::endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(65536, 'y')),
         kMiB + 1, "Response body exceeds the limit of 1048577 bytes"},
        {"endless chunked body",
         Reply::endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                        "4000\r\n" + std::string(0x4000, 'z') + "\r\n"),
         512 * 1024, "Response body exceeds the limit of 512 KiB"},
        {"exactly the limit", Reply::status(200, std::string(1000, 'x')), 1000, "", 1000},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server({c.reply});
        auto request = HttpRequest::get(server.url("/big"));
        request.max_body_bytes = c.limit;
        const auto start = std::chrono::steady_clock::now();
        auto r = client()->send(request);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            EXPECT_EQ(r->body.size(), c.size) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
            EXPECT_EQ(r.error().detail(), c.error) << c.name;
            // Stopped at the limit, not at the time-out (decoding 64 MiB takes a
            // loaded machine several seconds).
            EXPECT_LT(std::chrono::steady_clock::now() - start, HttpClient::Options{}.request_timeout) << c.name;
        }
    }
}

TEST(HttpClient, StreamingReadsCountTheSameWay) {
    LoopbackHttpServer server([](const SeenRequest& req) {
        if (req.target == "/endless")
            return Reply::endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(65536, 'y'));
        return Reply::ok(std::string(300000, 'a'));
    });
    std::size_t got = 0;
    auto count = [&](std::string_view piece) -> Result<void> {
        got += piece.size();
        return {};
    };
    auto whole = client()->send_streaming(HttpRequest::get(server.url("/file")), count);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body.empty());
    EXPECT_EQ(got, 300000u);

    got = 0;
    auto endless = HttpRequest::get(server.url("/endless"));
    endless.max_body_bytes = 2 * kMiB;
    auto stopped = client()->send_streaming(endless, count);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().detail(), "Response body exceeds the limit of 2 MiB");
    EXPECT_LE(got, 2 * kMiB);

    // The sink's own failure (a full disk, say) ends the transfer as that failure.
    auto full = client()->send_streaming(HttpRequest::get(server.url("/endless")), [](std::string_view) -> Result<void> {
        return Err(AppError::io_error("No space left on device"));
    });
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().to_string(), "IO error: No space left on device");
}

TEST(HttpClient, AnswersCutShortAreErrors) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string method = "GET";
        std::string error; // empty: succeeds with `body`
        std::string body = {};
    };
    const std::string gz = gzip_of_zeros(100000);
    const Case cases[] = {
        {"head cut inside a header", "HTTP/1.1 200 OK\r\nContent-", "GET", "Incomplete response"},
        {"head without its blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", "GET", "Incomplete response"},
        {"status line only", "HTTP/1.1 200 OK\r\n", "GET", "Incomplete response"},
        {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "GET",
         "transfer closed with 7 bytes remaining to read"},
        {"compressed body cut short", gzip_head(gz.size()) + gz.substr(0, gz.size() / 2), "GET", "transfer closed"},
        {"chunked body without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         "GET", "transfer closed"},
        {"body ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc", "GET", "", "abc"},
        {"head answer declares a length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD", "", ""},
        {"not modified declares a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "GET", "", ""},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server({Reply::raw(c.bytes)});
        auto request = HttpRequest::get(server.url("/"));
        request.method = c.method;
        auto r = client()->send(request);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            EXPECT_EQ(r->body, c.body) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name << " came back as " << r->status;
            EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
            EXPECT_NE(r.error().detail().find(c.error), std::string::npos) << c.name << ": " << r.error().detail();
        }
    }
}

// A field line is a name right before its colon. curl takes a name with
// white space before the colon for no field at all, and would read the chunk
// framing of "Transfer-Encoding : chunked" as the body; such a line, or one
// with no name, fails the answer, whatever its other lines say.
TEST(HttpClient, AFieldLineNamesItsFieldRightBeforeItsColon) {
    const std::string framed = "3\r\nabc\r\n0\r\n\r\n";
    const std::string spaced = "Invalid response head: white space before the colon of field \"Transfer-Encoding\"";
    struct Case {
        std::string name;
        std::string head_lines;
        std::string error; // empty: the body is "abc"
    };
    const Case cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", ""},
        {"chunked without white space after the colon", "Transfer-Encoding:chunked\r\n", ""},
        {"a space before the colon", "Transfer-Encoding : chunked\r\n", spaced},
        {"a tab before the colon", "Transfer-Encoding\t: chunked\r\n", spaced},
        {"a space before the colon of another field", "Transfer-Encoding: chunked\r\nX-Note : a\r\n",
         "Invalid response head: white space before the colon of field \"X-Note\""},
        {"a name that is not a token", "Transfer-Encoding: chunked\r\nX Note: a\r\n",
         "Invalid response head: \"X Note: a\" is not a field line"},
        {"an empty name", "Transfer-Encoding: chunked\r\n: a\r\n", "Invalid response head: \": a\" is not a field line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server({Reply::raw("HTTP/1.1 200 OK\r\n" + c.head_lines + "Connection: close\r\n\r\n" + framed)});
        auto outcome = client()->send_classified(HttpRequest::get(server.url("/")));
        if (c.error.empty()) {
            if (!outcome.result) ADD_FAILURE() << outcome.result.error().to_string();
            else EXPECT_EQ(outcome.result->body, "abc");
            continue;
        }
        if (outcome.result) {
            ADD_FAILURE() << "answered " << outcome.result->status << " with " << error::debug_quote(outcome.result->body);
            continue;
        }
        EXPECT_EQ(outcome.result.error().kind(), ErrorKind::HttpError);
        EXPECT_EQ(outcome.result.error().detail(), c.error);
        EXPECT_EQ(outcome.failure, TransportFailure::Other);
        EXPECT_EQ(outcome.status_before_failure, 0);
    }
    // curl refuses a line without a colon, and one that would continue a
    // field before the first, itself.
    for (const std::string lines : {"Transfer-Encoding: chunked\r\nno colon here\r\n", " Transfer-Encoding: chunked\r\n"}) {
        SCOPED_TRACE(lines);
        LoopbackHttpServer server({Reply::raw("HTTP/1.1 200 OK\r\n" + lines + "Connection: close\r\n\r\n" + framed)});
        auto outcome = client()->send(HttpRequest::get(server.url("/")));
        ASSERT_FALSE(outcome) << error::debug_quote(outcome->body);
        EXPECT_EQ(outcome.error().kind(), ErrorKind::HttpError);
    }
}

TEST(HttpClient, RefusedConnectionAndOtherSchemes) {
    int port;
    {
        LoopbackHttpServer closed(std::vector<Reply>{});
        port = closed.port();
    }
    auto r = client()->send(HttpRequest::get(fmt::format("http://127.0.0.1:{}/", port)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
    EXPECT_FALSE(r.error().detail().empty());

    auto file = client()->send(HttpRequest::get("file:///etc/passwd"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), ErrorKind::HttpError);
}

TEST(HttpClient, SendAsyncRunsOnTheBlockingPool) {
    LoopbackHttpServer server({Reply::status(201, "done")});
    auto c = client();
    auto r = async::block_on(async::Runtime::global(), c->send_async(HttpRequest::post(server.url("/x"))), 10s);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_EQ((*r)->status, 201);
    EXPECT_EQ((*r)->body, "done");
}

TEST(HttpClient, StatusTextCarriesTheStandardReasonPhrase) {
    const struct {
        long status;
        std::string_view text;
    } cases[] = {{200, "200 OK"},
                 {401, "401 Unauthorized"},
                 {404, "404 Not Found"},
                 {418, "418 I'm a teapot"},
                 {429, "429 Too Many Requests"},
                 {503, "503 Service Unavailable"},
                 {599, "599"},
                 {0, "0"}};
    for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
    EXPECT_EQ(reason_phrase(302), "Found");
    EXPECT_EQ(reason_phrase(299), "");
}

TEST(HttpClient, CredentialsNeverReachALogLine) {
    LoopbackHttpServer server({Reply::ok("fine")});
    auto request = HttpRequest::get(server.url("/api/x?key=query-secret#frag"))
                       .header("Authorization", "Bearer token-secret")
                       .secret_header("X-Api-Key", "api-secret")
                       .header("X-Title", "Tovalo Desktop");
    EXPECT_EQ(describe(request), fmt::format("GET {}; Authorization: [redacted]; X-Api-Key: [redacted]; "
                                             "X-Title: Tovalo Desktop",
                                             server.url("/api/x")));

    log::set_filter("trace");
    log::capture_start();
    auto r = client()->send(request);
    const auto logged = log::capture_take();
    log::set_filter(log::kDefaultFilter);
    ASSERT_TRUE(r) << r.error().to_string();
    // The secrets still reach the server, just not the log.
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer token-secret");
    EXPECT_NE(logged.find("X-Title: Tovalo Desktop"), std::string::npos) << logged;
    for (auto secret : {"token-secret", "api-secret", "query-secret"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
}

TEST(HttpClient, LoopbackRoutesDelaysAndDrops) {
    LoopbackHttpServer server(std::vector<Route>{
        {"GET", "/a", {Reply::ok("first"), Reply::status(503, "second")}},
        {"POST", "/a", {Reply::ok("posted").after(400ms)}},
        {"GET", "/gone", {Reply::drop()}},
    });
    auto c = client({10s, 5s});
    EXPECT_EQ(c->send(HttpRequest::get(server.url("/a?x=1")))->body, "first");
    EXPECT_EQ(c->send(HttpRequest::get(server.url("/a")))->status, 503);
    EXPECT_EQ(c->send(HttpRequest::get(server.url("/a")))->body, "unscripted request");
    EXPECT_EQ(c->send(HttpRequest::get(server.url("/b")))->status, 404);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->send(HttpRequest::post(server.url("/a")))->body, "posted");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    LoopbackHttpServer slow({Reply::ok("late").after(2s)});
    auto too_slow = HttpRequest::get(slow.url("/"));
    too_slow.timeout = 200ms;
    EXPECT_FALSE(c->send(too_slow));

    auto dropped = c->send(HttpRequest::get(server.url("/gone")));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), ErrorKind::HttpError);
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST(HttpClient, TheHeadArrivesBeforeTheBodyAndAfterTheLastRedirect) {
    LoopbackHttpServer server(std::vector<Route>{
        {"GET", "/a", {Reply::redirect(302, "/b")}},
        {"GET", "/b", {Reply::status(201, "body", "X-Final: yes\r\n")}},
    });
    std::vector<std::string> order;
    ResponseHead seen;
    auto r = client()->send_streaming(
        HttpRequest::get(server.url("/a")),
        [&](const ResponseHead& head) -> Result<void> {
            order.push_back("head");
            seen = head;
            return {};
        },
        [&](std::string_view piece) -> Result<void> {
            order.push_back(std::string(piece));
            return {};
        });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(order, (std::vector<std::string>{"head", "body"}));
    EXPECT_EQ(seen.status, 201);
    EXPECT_EQ(seen.url, server.url("/b"));
    auto final_header = std::find_if(seen.headers.begin(), seen.headers.end(),
                                     [](const auto& h) { return h.first == "X-Final"; });
    ASSERT_NE(final_header, seen.headers.end());
    EXPECT_EQ(final_header->second, "yes");

    // The head sink's refusal ends the request before any body is taken.
    LoopbackHttpServer refused({Reply::ok("never")});
    bool body_seen = false;
    auto stopped = client()->send_streaming(
        HttpRequest::get(refused.url("/")),
        [](const ResponseHead&) -> Result<void> { return Err(AppError::invalid_argument("not this one")); },
        [&](std::string_view) -> Result<void> {
            body_seen = true;
            return {};
        });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().detail(), "not this one");
    EXPECT_FALSE(body_seen);
}

TEST(HttpClient, EveryRedirectHopIsCheckedBeforeItIsFollowed) {
    LoopbackHttpServer elsewhere({Reply::ok("should not be reached")});
    LoopbackHttpServer server(std::vector<Route>{
        {"GET", "/a", {Reply::redirect(301, "/b")}},
        {"GET", "/b", {Reply::redirect(302, elsewhere.url("/x"))}},
    });
    std::vector<std::string> asked;
    auto request = HttpRequest::get(server.url("/a"));
    request.check_redirect = [&](std::string_view next) -> Result<void> {
        asked.emplace_back(next);
        if (next.starts_with(server.origin())) return {};
        return Err(AppError::http_error(fmt::format("Refused to follow a redirect to {}", next)));
    };
    auto r = client()->send(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), fmt::format("Refused to follow a redirect to {}", elsewhere.url("/x")));
    EXPECT_EQ(asked, (std::vector<std::string>{server.url("/b"), elsewhere.url("/x")}));
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(HttpClient, ACancelledRequestStopsWaitingAndStreaming) {
    LoopbackHttpServer server([](const SeenRequest& req) {
        if (req.target == "/endless")
            return Reply::endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(4096, 'y'));
        return Reply::silent();
    });
    auto c = client({10s, 60s});
    for (const std::string path : {"/silent", "/endless"}) {
        auto flag = std::make_shared<CancelFlag>();
        auto request = HttpRequest::get(server.url(path));
        request.cancel = flag;
        std::atomic<bool> streaming{false};
        // Cancelled mid-request: once the server waits with the request read,
        // or once the body flows.
        const auto seen_before = server.requests().size();
        std::thread canceller([&, flag] {
            if (path == "/silent") {
                EXPECT_TRUE(server.wait_for_requests(seen_before + 1, 30s)) << path;
            } else {
                for (int i = 0; i < 30000 && !streaming; ++i) std::this_thread::sleep_for(1ms);
                EXPECT_TRUE(streaming) << path;
            }
            flag->cancel();
        });
        // A slow reader, so that the loopback cannot deliver the whole limit
        // first. Left alone, either request would end at the client's 60 s
        // with a time-out instead.
        auto r = c->send_streaming(request, [&](std::string_view) -> Result<void> {
            streaming = true;
            std::this_thread::sleep_for(1ms);
            return {};
        });
        canceller.join();
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().detail(), "The request was cancelled") << path;
    }
    // Cancelled before it starts: nothing is sent.
    auto flag = std::make_shared<CancelFlag>();
    flag->cancel();
    auto request = HttpRequest::get(server.url("/silent"));
    request.cancel = flag;
    auto r = c->send(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "The request was cancelled");
}

} // namespace
} // namespace tovalo::platform::net
