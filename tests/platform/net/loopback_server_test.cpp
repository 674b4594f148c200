// The loopback server's one route and its standard answers, over the real
// HTTP client.
#include "platform/net/loopback_server.hpp"

#include "platform/net/http_client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <set>
#include <vector>

namespace tovalo::platform::net {
namespace {

std::shared_ptr<HttpClient> loopback_client() {
    HttpClient::Options options;
    options.connect_timeout = std::chrono::seconds(2);
    options.request_timeout = std::chrono::seconds(5);
    return MUST(HttpClient::create(options));
}

std::unique_ptr<LoopbackServer> started(SegmentHandler handler) {
    auto server = LoopbackServer::start("127.0.0.1:0", std::move(handler));
    if (!server) throw std::runtime_error("the server did not start: " + server.error().message);
    return std::move(*server);
}

class SegmentRecorder {
public:
    SegmentHandler handler() {
        return [this](std::string_view segment) {
            std::lock_guard lock(mutex_);
            seen_.emplace_back(segment);
            return LoopbackReply{200, {{"Content-Type", "text/plain"}, {"X-Segment", std::string(segment)}}, "hello"};
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

TEST(LoopbackServerTest, AnswersTheOneSegmentRouteWithTheHandlersReply) {
    SegmentRecorder recorder;
    auto server = LoopbackServer::start("127.0.0.1:0", recorder.handler());
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_TRUE((*server)->address().starts_with("127.0.0.1:"));
    EXPECT_NE((*server)->address(), "127.0.0.1:0");
    const std::string base = "http://" + (*server)->address();

    auto response = loopback_client()->send(HttpRequest::get(base + "/abc%20d?draft=3"));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(response->header("X-Segment"), "abc d");
    EXPECT_EQ(response->header("Content-Length"), "5");
    EXPECT_EQ(recorder.seen(), std::vector<std::string>{"abc d"});
}

TEST(LoopbackServerTest, OtherPathsAndMethodsGetTheStandardAnswers) {
    SegmentRecorder recorder;
    auto server = started(recorder.handler());
    const std::string base = "http://" + server->address();
    struct Case {
        std::string method;
        std::string path;
        long status;
    };
    const std::vector<Case> cases{
        {"GET", "/", 404},        {"GET", "/a/b", 404},   {"GET", "/a/", 404}, {"POST", "/a", 405},
        {"DELETE", "/a", 405},    {"POST", "/", 404},     {"GET", "/%FF", 400},
    };
    for (const auto& c : cases) {
        HttpRequest request = HttpRequest::get(base + c.path);
        request.method = c.method;
        auto response = loopback_client()->send(request);
        ASSERT_TRUE(response) << c.method << " " << c.path << ": " << response.error().to_string();
        EXPECT_EQ(response->status, c.status) << c.method << " " << c.path;
        if (c.status == 404) EXPECT_EQ(response->body, "") << c.path;
    }
    EXPECT_TRUE(recorder.seen().empty());
}

TEST(LoopbackServerTest, TwoServersGetTwoPortsAndADroppedOneRefusesConnections) {
    SegmentRecorder recorder;
    auto first = LoopbackServer::start("127.0.0.1:0", recorder.handler());
    auto second = LoopbackServer::start("127.0.0.1:0", recorder.handler());
    ASSERT_TRUE(first && second);
    EXPECT_NE((*first)->address(), (*second)->address());
    const std::string url = "http://" + (*first)->address() + "/x";
    ASSERT_TRUE(loopback_client()->send(HttpRequest::get(url)));

    first->reset();
    const auto outcome = loopback_client()->send_classified(HttpRequest::get(url));
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.failure, TransportFailure::Connect) << outcome.result.error().to_string();
    // The other server goes on.
    auto response = loopback_client()->send(HttpRequest::get("http://" + (*second)->address() + "/y"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}

TEST(LoopbackServerTest, StartFailuresNameTheStepAndTheCause) {
    auto taken = started([](std::string_view) { return LoopbackReply::empty(204); });
    auto again = LoopbackServer::start(taken->address(), [](std::string_view) { return LoopbackReply::empty(204); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().step, LoopbackStartStep::Bind);
    EXPECT_NE(again.error().message.find("in use"), std::string::npos) << again.error().message;

    auto unresolvable = LoopbackServer::start("127.0.0.1:notaport", [](std::string_view) { return LoopbackReply::empty(204); });
    ASSERT_FALSE(unresolvable);
    EXPECT_EQ(unresolvable.error().step, LoopbackStartStep::Bind);
}

} // namespace
} // namespace tovalo::platform::net
