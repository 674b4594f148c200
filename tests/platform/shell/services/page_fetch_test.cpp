// The pages' HTTP fetch against a loopback server whose origin the test puts
// into the scope: heads, streamed bodies, redirects checked hop by hop,
// cancellation and the bounds on open requests and unread bodies.
#include "platform/shell/services/page_fetch.hpp"

#include "support/hang_guard.hpp"
#include "support/loopback_http_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tovalo::platform::shell::services {
namespace {

using namespace std::chrono_literals;
using testing::kHangGuard;
using testing::LoopbackHttpServer;
using testing::Reply;
using testing::Route;

std::shared_ptr<PageFetches> fetches_for(const std::vector<std::string>& origins, PageFetches::Options options = {}) {
    auto scope = FetchScope::create(origins);
    EXPECT_TRUE(scope);
    auto client = net::HttpClient::create();
    EXPECT_TRUE(client);
    return std::make_shared<PageFetches>(*scope, *client, options);
}

Result<PageFetchHead> head_of(PageFetches& fetches, std::uint64_t rid) {
    std::promise<Result<PageFetchHead>> promise;
    auto future = promise.get_future();
    fetches.send(rid, [&](Result<PageFetchHead> head) { promise.set_value(std::move(head)); });
    if (future.wait_for(kHangGuard) != std::future_status::ready) return Err(AppError::internal_error("no head before the hang guard"));
    return future.get();
}

Result<std::optional<std::string>> piece_of(PageFetches& fetches, std::uint64_t rid) {
    std::promise<Result<std::optional<std::string>>> promise;
    auto future = promise.get_future();
    fetches.read_body(rid, [&](Result<std::optional<std::string>> piece) { promise.set_value(std::move(piece)); });
    if (future.wait_for(kHangGuard) != std::future_status::ready) return Err(AppError::internal_error("no piece before the hang guard"));
    return future.get();
}

Result<std::string> whole_body(PageFetches& fetches, std::uint64_t rid) {
    std::string body;
    for (int i = 0; i < 10000; ++i) {
        auto piece = TRY(piece_of(fetches, rid));
        if (!piece) return body;
        body += *piece;
    }
    return Err(AppError::internal_error("the body did not end"));
}

TEST(PageFetch, HeadThenStreamedBodyThenTheIdIsGone) {
    LoopbackHttpServer server(std::vector<Route>{
        {"POST", "/v1/items", {Reply::redirect(307, "/v1/items2")}},
        {"POST", "/v1/items2", {Reply::status(201, std::string(300000, 'b'), "X-Item: 7\r\n")}},
    });
    auto fetches = fetches_for({server.origin()});
    PageFetchRequest request;
    request.method = "POST";
    request.url = server.url("/v1/items");
    request.headers = {{"Content-Type", "application/json"}};
    request.body = "{\"a\":1}";
    auto rid = fetches->fetch(request);
    ASSERT_TRUE(rid) << rid.error().to_string();
    auto head = head_of(*fetches, *rid);
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ(head->status, 201);
    EXPECT_EQ(head->status_text, "Created");
    EXPECT_EQ(head->url, server.url("/v1/items2"));
    EXPECT_NE(std::find(head->headers.begin(), head->headers.end(), std::pair<std::string, std::string>{"X-Item", "7"}),
              head->headers.end());
    // Asking for the head again answers the same head.
    EXPECT_EQ(head_of(*fetches, *rid).value().status, 201);
    auto body = whole_body(*fetches, *rid);
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(*body, std::string(300000, 'b'));
    EXPECT_EQ(server.requests().at(1).body, "{\"a\":1}");
    EXPECT_EQ(fetches->open_count(), 0u);
    auto gone = piece_of(*fetches, *rid);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ErrorKind::NotFoundError);
}

TEST(PageFetch, HostileUrlsAndRedirectsOffTheServersAreRefused) {
    LoopbackHttpServer other({Reply::ok("must not be reached")});
    LoopbackHttpServer server(std::vector<Route>{
        {"GET", "/away", {Reply::redirect(302, other.url("/stolen"))}},
        {"GET", "/file", {Reply::redirect(302, "file:///etc/passwd")}},
        {"GET", "/userinfo", {Reply::redirect(302, "http://user@127.0.0.1:" + std::to_string(1) + "/")}},
    });
    auto fetches = fetches_for({server.origin()});
    for (const std::string& url : {other.url("/x"), "https" + server.origin().substr(4) + "/x",
                                  "http://user:pw@" + server.origin().substr(7) + "/x", std::string("file:///etc/passwd")}) {
        PageFetchRequest request;
        request.url = url;
        auto rid = fetches->fetch(request);
        ASSERT_FALSE(rid) << url;
        EXPECT_TRUE(rid.error().detail().starts_with("Refused to fetch the URL: ")) << rid.error().detail();
    }
    for (const std::string path : {"/away", "/file", "/userinfo"}) {
        PageFetchRequest request;
        request.url = server.url(path);
        auto rid = fetches->fetch(request);
        ASSERT_TRUE(rid);
        auto head = head_of(*fetches, *rid);
        ASSERT_FALSE(head) << path;
        EXPECT_TRUE(head.error().detail().starts_with("Refused to follow a redirect")) << head.error().detail();
    }
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(fetches->open_count(), 0u);
}

// Whether the transfer of `rid` comes to wait for the page to read, before
// the hang guard (a loaded machine is slow to fill the buffer).
bool held_back(const PageFetches& fetches, std::uint64_t rid) {
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (!fetches.body_held_back_for_tests(rid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(PageFetch, CancelStopsAWaitingHeadAndAStreamingBody) {
    LoopbackHttpServer server([](const testing::SeenRequest& req) {
        if (req.target == "/endless") return Reply::endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(8192, 'e'));
        return Reply::silent();
    });
    PageFetches::Options options;
    options.buffer_bytes = 64 * 1024;
    auto fetches = fetches_for({server.origin()}, options);

    PageFetchRequest silent;
    silent.url = server.url("/silent");
    auto rid = fetches->fetch(silent).value();
    std::promise<Result<PageFetchHead>> promise;
    fetches->send(rid, [&](Result<PageFetchHead> head) { promise.set_value(std::move(head)); });
    // The server has the request and stays silent: the head is awaited.
    ASSERT_TRUE(server.wait_for_requests(1, kHangGuard));
    fetches->cancel(rid);
    auto future = promise.get_future();
    ASSERT_EQ(future.wait_for(kHangGuard), std::future_status::ready);
    auto head = future.get();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().detail(), "The request was cancelled");

    // The endless body is held back by the unread buffer, not read into memory.
    PageFetchRequest endless;
    endless.url = server.url("/endless");
    auto body_rid = fetches->fetch(endless).value();
    ASSERT_TRUE(head_of(*fetches, body_rid));
    ASSERT_TRUE(held_back(*fetches, body_rid));
    auto piece = piece_of(*fetches, body_rid);
    ASSERT_TRUE(piece);
    ASSERT_TRUE(*piece);
    EXPECT_LE((*piece)->size(), options.buffer_bytes + 64 * 1024);
    fetches->cancel(body_rid);
    fetches->cancel(body_rid); // twice is fine
    EXPECT_EQ(fetches->open_count(), 0u);
}

TEST(PageFetch, OpenRequestsAndTimeOutsAreBounded) {
    LoopbackHttpServer server([](const testing::SeenRequest&) { return Reply::silent(); });
    PageFetches::Options options;
    options.max_open = 2;
    auto fetches = fetches_for({server.origin()}, options);
    PageFetchRequest request;
    request.url = server.url("/");
    auto a = fetches->fetch(request);
    auto b = fetches->fetch(request);
    ASSERT_TRUE(a && b);
    auto c = fetches->fetch(request);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().detail(), "Too many open fetches (2): read or cancel the earlier ones first");
    fetches->cancel(*a);
    EXPECT_TRUE(fetches->fetch(request));

    request.timeout = 0ms;
    EXPECT_FALSE(fetches->fetch(request));
    fetches->cancel_all();
    request.timeout = 300ms;
    auto timed = fetches->fetch(request).value();
    auto head = head_of(*fetches, timed);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind(), ErrorKind::HttpError);
}

} // namespace
} // namespace tovalo::platform::shell::services
