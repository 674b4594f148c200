// The loopback server's one route and its standard answers, over the real
// HTTP client.
#include "platform/net/loopback_server.hpp"

#include "platform/net/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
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

// A keep-alive connection of another local program, opened with raw sockets:
// it asks for a page, reads the answer and stays open.
class HeldLoopbackConnection {
public:
    explicit HeldLoopbackConnection(const std::string& address) {
        const auto colon = address.rfind(':');
        int port = 0;
        std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Bounded waits: a connection the server dropped reads its end at once.
        timeval wait{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~HeldLoopbackConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldLoopbackConnection(const HeldLoopbackConnection&) = delete;
    HeldLoopbackConnection& operator=(const HeldLoopbackConnection&) = delete;

    // One request and its whole answer; false when the server closed the
    // connection instead of answering.
    bool ask(std::string_view request = "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {
        if (!connected_) return false;
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        std::string answer;
        char buffer[4096];
        // The handler's answer ends with its 5-byte body "hello".
        while (!answer.ends_with("\r\n\r\nhello")) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        return answer.starts_with("HTTP/1.1 200 OK");
    }

    // True once the server has closed the connection.
    bool closed_by_server() {
        char byte = 0;
        const ssize_t got = ::recv(fd_, &byte, 1, 0);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Any local program can hold every connection slot with keep-alive requests;
// a newcomer (the document worker's own browser) still gets its page, in the
// slot of the connection that has waited longest for a request.
TEST(LoopbackServerTest, HeldConnectionsGiveWayToANewcomer) {
    SegmentRecorder recorder;
    auto server = started(recorder.handler());
    constexpr std::size_t kHeld = 64;
    std::vector<std::unique_ptr<HeldLoopbackConnection>> held;
    for (std::size_t i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<HeldLoopbackConnection>(server->address()));
        ASSERT_TRUE(held.back()->ask()) << "connection " << i;
    }
    // The first asks again: the second has now waited longest.
    ASSERT_TRUE(held[0]->ask());

    auto newcomer = std::make_unique<HeldLoopbackConnection>(server->address());
    ASSERT_TRUE(newcomer->ask());
    EXPECT_TRUE(held[1]->closed_by_server());
    EXPECT_TRUE(held[0]->ask());

    // Many more newcomers, and the real client among them, are all answered.
    for (std::size_t i = 0; i < 2 * kHeld; ++i) {
        held.push_back(std::make_unique<HeldLoopbackConnection>(server->address()));
        ASSERT_TRUE(held.back()->ask()) << "newcomer " << i;
    }
    auto response = loopback_client()->send(HttpRequest::get("http://" + server->address() + "/draft"));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(held.back()->ask());
}

// A chunked request whose trailer holds a field over 64 KiB made the
// parser throw inside its read: the connection stayed open, unanswered, for
// ever. A trailer is held to the head's limit, and the server goes on.
TEST(LoopbackServerTest, ARequestTrailerIsBoundedAsItsHeadIs) {
    SegmentRecorder recorder;
    auto server = started(recorder.handler());
    const auto request = [](std::string_view trailer) {
        return fmt::format("GET /trailed HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "0\r\n{}\r\n",
                           trailer);
    };
    HeldLoopbackConnection small(server->address());
    EXPECT_TRUE(small.ask(request("X-Sum: 1\r\n")));

    HeldLoopbackConnection big(server->address());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(big.ask(request(fmt::format("X-Big: {}\r\n", std::string(70'000, 'a')))));
    EXPECT_TRUE(big.closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    auto response = loopback_client()->send(HttpRequest::get("http://" + server->address() + "/after"));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"trailed", "after"}));
}

} // namespace
} // namespace tovalo::platform::net
