#include "platform/net/http_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/async/runtime.hpp"

namespace tovalo::platform::net {
namespace {

using namespace std::chrono_literals;

// One request as the loopback server saw it.
struct SeenRequest {
    std::string head; // request line and headers
    std::string body;
};

// A small HTTP/1.1 server on 127.0.0.1 that answers each connection with what
// `respond` returns (the whole raw response; empty: hold the connection open
// without answering until the server stops).
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<std::string(const SeenRequest&)> respond) : respond_(std::move(respond)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    std::vector<SeenRequest> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            SeenRequest req;
            if (read_request(conn, req)) {
                {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(req);
                }
                std::string answer = respond_(req);
                if (answer.empty()) {
                    while (!stop_) usleep(10'000);
                } else {
                    (void)!::write(conn, answer.data(), answer.size());
                }
            }
            ::close(conn);
        }
    }

    static bool read_request(int conn, SeenRequest& req) {
        std::string data;
        char buf[4096];
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
        }
        req.head = data.substr(0, head_end);
        std::size_t length = 0;
        std::string lower = req.head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("content-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 15));
        req.body = data.substr(head_end + 4);
        while (req.body.size() < length) {
            ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) return false;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    std::function<std::string(const SeenRequest&)> respond_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

std::string http_response(int status, std::string_view reason, std::string_view body,
                          std::string_view extra_headers = "") {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, reason,
                       body.size(), extra_headers, body);
}

std::shared_ptr<HttpClient> client(HttpClient::Options options = {}) {
    auto c = HttpClient::create(options);
    EXPECT_TRUE(c);
    return *c;
}

TEST(HttpClient, DefaultTimeOuts) {
    auto c = client();
    EXPECT_EQ(c->options().connect_timeout, 10s);
    EXPECT_EQ(c->options().request_timeout, 30s);
}

TEST(HttpClient, GetReturnsStatusHeadersAndBody) {
    LoopbackServer server([](const SeenRequest&) {
        return http_response(404, "Not Found", "{\"error\":\"nope\"}", "X-Answer: 42\r\n");
    });
    auto r = client()->send(HttpRequest::get(server.url("/missing")).header("X-Custom", "v1"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 404);
    EXPECT_FALSE(r->is_success());
    EXPECT_EQ(r->header("x-answer"), "42");
    EXPECT_EQ(r->body, "{\"error\":\"nope\"}");
    EXPECT_EQ(r->json().value()["error"], "nope");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].head.starts_with("GET /missing HTTP/1.1\r\n"));
    EXPECT_NE((seen[0].head + "\r\n").find("\r\nX-Custom: v1\r\n"), std::string::npos);
}

TEST(HttpClient, PostsJsonBodies) {
    LoopbackServer server([](const SeenRequest& req) { return http_response(200, "OK", req.body); });
    auto r = client()->send(HttpRequest::post(server.url("/echo")).json({{"b", 2}, {"a", "x"}}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->json().value(), (nlohmann::json{{"a", "x"}, {"b", 2}}));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].head.starts_with("POST /echo HTTP/1.1\r\n"));
    EXPECT_NE(seen[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(seen[0].body, R"({"a":"x","b":2})");
}

TEST(HttpClient, APostAnsweredWithSeeOtherIsFollowedWithAGet) {
    LoopbackServer server([](const SeenRequest& req) {
        if (req.head.starts_with("POST /a ")) return http_response(303, "See Other", "", "Location: /b\r\n");
        return http_response(200, "OK", "done");
    });
    auto r = client()->send(HttpRequest::post(server.url("/a")).json({{"k", 1}}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].head.starts_with("GET /b HTTP/1.1\r\n")) << seen[1].head;
    EXPECT_TRUE(seen[1].body.empty());

    // A POST without a body still says how long its body is.
    ASSERT_TRUE(client()->send(HttpRequest::post(server.url("/empty"))));
    EXPECT_NE(server.seen().back().head.find("Content-Length: 0\r\n"), std::string::npos) << server.seen().back().head;
}

TEST(HttpClient, RefusesHeadersWithLineBreaksOrNul) {
    LoopbackServer server([](const SeenRequest&) { return http_response(200, "OK", ""); });
    const std::pair<std::string, std::string> bad[] = {
        {"X-Evil", "a\r\nInjected: yes"},
        {"X-Evil", "a\nb"},
        {"X-Evil", std::string("a\0b", 3)},
        {"X-Evil\r\nInjected", "v"},
    };
    for (const auto& [name, value] : bad) {
        auto r = client()->send(HttpRequest::get(server.url("/")).header(name, value));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
        EXPECT_NE(r.error().detail().find("must not contain CR, LF or NUL"), std::string::npos);
    }
    EXPECT_TRUE(server.seen().empty());
}

TEST(HttpClient, RequestTimeOutIsAnHttpError) {
    LoopbackServer server([](const SeenRequest&) { return std::string(); });
    const auto start = std::chrono::steady_clock::now();
    auto r = client({10s, 300ms})->send(HttpRequest::get(server.url("/slow")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
    EXPECT_NE(r.error().detail().find("timed out"), std::string::npos) << r.error().detail();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // A request's own time-out takes precedence over the client's.
    auto own = HttpRequest::get(server.url("/slow"));
    own.timeout = 200ms;
    auto r2 = client({10s, 30s})->send(own);
    ASSERT_FALSE(r2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpClient, RefusedConnectionAndOtherSchemes) {
    int port;
    {
        LoopbackServer closed([](const SeenRequest&) { return std::string(); });
        port = std::stoi(closed.url("").substr(17));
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
    LoopbackServer server([](const SeenRequest&) { return http_response(201, "Created", "done"); });
    auto c = client();
    auto r = async::block_on(async::Runtime::global(), c->send_async(HttpRequest::post(server.url("/x"))), 10s);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_EQ((*r)->status, 201);
    EXPECT_EQ((*r)->body, "done");
}

} // namespace
} // namespace tovalo::platform::net
