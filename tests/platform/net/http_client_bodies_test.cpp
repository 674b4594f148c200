// Request bodies streamed from files, and where in an answer a transfer failed.
#include "platform/net/http_client.hpp"

#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace tovalo::platform::net {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::Reply;

std::shared_ptr<std::FILE> bodies_test_open(const std::filesystem::path& path) {
    return std::shared_ptr<std::FILE>(std::fopen(path.c_str(), "rb"), [](std::FILE* f) {
        if (f) std::fclose(f);
    });
}

std::shared_ptr<HttpClient> bodies_test_client() {
    auto made = HttpClient::create();
    EXPECT_TRUE(made);
    return *made;
}

TEST(HttpClientFileBody, StreamsTheAnnouncedBytesFromTheFilePosition) {
    testing::TempDir dir;
    const auto path = dir.path() / "body.bin";
    std::string content;
    for (int i = 0; i < 3 * 4096 + 17; ++i) content += static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary) << "skip" << content;
    LoopbackHttpServer server({Reply::ok("done"), Reply::redirect(307, "/again"), Reply::ok("done")});

    for (const std::string target : {"/once", "/moved"}) {
        SCOPED_TRACE(target);
        auto file = bodies_test_open(path);
        ASSERT_TRUE(file);
        ASSERT_EQ(std::fseek(file.get(), 4, SEEK_SET), 0);
        auto request = HttpRequest::post(server.url(target));
        request.header("Content-Length", std::to_string(content.size()));
        request.file_body = FileBody{file, content.size()};
        auto response = bodies_test_client()->send(request);
        ASSERT_TRUE(response) << response.error().to_string();
        EXPECT_EQ(response->body, "done");
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // A 307 sends the same body again, from where it started.
    for (const auto& request : seen) {
        EXPECT_EQ(request.body, content);
        EXPECT_FALSE(request.header("Content-Type")) << "no form type is added to a file body";
    }
}

TEST(HttpClientFileBody, AFileShorterThanAnnouncedFailsTheRequest) {
    testing::TempDir dir;
    const auto path = dir.path() / "short.bin";
    std::ofstream(path, std::ios::binary) << "12345";
    LoopbackHttpServer server([](const testing::SeenRequest&) { return Reply::ok("done"); });
    auto request = HttpRequest::post(server.url("/short"));
    request.file_body = FileBody{bodies_test_open(path), 10};
    auto response = bodies_test_client()->send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().detail(), "The request body file ended before its announced 10 bytes");

    auto both = HttpRequest::post(server.url("/both"));
    both.body = "x";
    both.file_body = FileBody{bodies_test_open(path), 5};
    EXPECT_FALSE(bodies_test_client()->send(both));
    auto closed = HttpRequest::post(server.url("/closed"));
    closed.file_body = FileBody{nullptr, 0};
    EXPECT_FALSE(bodies_test_client()->send(closed));
}

TEST(HttpClientOutcome, TellsAFailureAfterTheHeadFromOneBeforeIt) {
    struct Case {
        std::string name;
        Reply reply;
        long status_before_failure;  // -1: the request succeeds
    };
    const std::vector<Case> cases = {
        {"answered", Reply::ok("fine"), -1},
        {"dropped before any head", Reply::drop(), 0},
        {"2xx body cut short", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\nshort"),
         200},
        {"failure body cut short",
         Reply::raw("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\nConnection: close\r\n\r\nshort"), 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server({c.reply});
        const auto outcome = bodies_test_client()->send_classified(HttpRequest::get(server.url("/x")));
        if (c.status_before_failure < 0) {
            EXPECT_TRUE(outcome.result);
            EXPECT_EQ(outcome.status_before_failure, 0);
        } else {
            EXPECT_FALSE(outcome.result);
            EXPECT_EQ(outcome.status_before_failure, c.status_before_failure);
        }
    }
}

TEST(HttpClientKeepAlive, NeedsAnIdleTimeAboveZero) {
    auto with = HttpClient::create_with_keepalive({}, 120s);
    ASSERT_TRUE(with);
    EXPECT_EQ((*with)->tcp_keepalive_idle(), 120s);
    EXPECT_EQ((*bodies_test_client()).tcp_keepalive_idle(), std::nullopt);
    EXPECT_FALSE(HttpClient::create_with_keepalive({}, 0s));
    // Probes change nothing a request sees.
    LoopbackHttpServer server({Reply::ok("kept")});
    auto response = (*with)->send(HttpRequest::get(server.url("/k")));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->body, "kept");
}

} // namespace
} // namespace tovalo::platform::net
