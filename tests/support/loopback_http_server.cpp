/*
 * Accepts connections on one thread and serves them on threads of their own: a request is read,
 * recorded, passed to the handler, and the Reply it returns is played back on the socket. The
 * script and route constructors wrap their replies in a handler, so all three forms share that
 * path. `mutex` guards the recorded requests and, while the acceptor runs, the thread list;
 * `handler_mutex` guards the handler with any counters it carries. The server's own socket waits
 * and delays recheck `stop` every poll step, which is what lets the destructor join the acceptor
 * first and the connection threads after it.
 */
#include "support/loopback_http_server.hpp"

#include "platform/net/http_client.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tovalo::testing {

namespace {

// Every wait of the server polls in steps this long, so that stopping is prompt.
constexpr int kPollStepMs = 20;
// A request head larger than this is not read further (the connection is dropped).
constexpr std::size_t kMaxHeadBytes = 1 << 20;

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The result is a view into the argument's storage and is valid only as long as that is.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

} // namespace

// Returns a copy of the value; nullopt means absent, while a header present without a value gives
// an empty string.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Content-Length is the byte count of `body`, so status(404, "no route") declares 8. The "\r\n"
// after `extra_headers` is the blank line; a header passed without its own line end would use it
// up.
Reply Reply::status(int code, std::string_view body, std::string_view extra_headers) {
    return raw(fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", code,
                           platform::net::reason_phrase(code), body.size(), extra_headers, body));
}

Reply Reply::ok(std::string_view body, std::string_view content_type) {
    return status(200, body, fmt::format("Content-Type: {}\r\n", content_type));
}

Reply Reply::redirect(int code, std::string_view location, std::string_view extra_headers) {
    return status(code, {}, fmt::format("Location: {}\r\n{}", location, extra_headers));
}

Reply Reply::raw(std::string bytes) {
    Reply r;
    r.bytes = std::move(bytes);
    return r;
}

// With no bytes to write, serve() goes straight to waiting for the client to close.
Reply Reply::silent() {
    Reply r;
    r.hold_open = true;
    return r;
}

Reply Reply::drop() { return Reply{}; }

// Works on a copy, so the original can be reused. The delay is replaced, not added:
// after(10ms).after(20ms) waits 20 ms.
Reply Reply::after(std::chrono::milliseconds wait) const {
    Reply r = *this;
    r.delay = wait;
    return r;
}

// `chunk` must not be empty, since serve() takes an empty `repeat` to mean no repetition.
Reply Reply::endless(std::string head, std::string chunk) {
    Reply r;
    r.bytes = std::move(head);
    r.repeat = std::move(chunk);
    return r;
}

Reply Reply::taken_over(std::function<void(int socket, const SeenRequest& request)> take_over) {
    Reply r;
    r.take_over = std::move(take_over);
    return r;
}

struct LoopbackHttpServer::State {
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    Handler handler;
    // Separate from `mutex`, so a slow handler does not block requests(), and a handler may call
    // it.
    std::mutex handler_mutex; // one handler call at a time

    mutable std::mutex mutex;
    mutable std::condition_variable seen_cv;
    std::vector<SeenRequest> seen;
    std::vector<std::thread> connections;
    std::thread acceptor;

    void accept_loop();
    void serve(int conn);
    bool read_request(int conn, SeenRequest& req);
    bool wait_for(int fd, short events);
    bool write_all(int conn, std::string_view data);
    // False when the server stopped first.
    bool pause(std::chrono::milliseconds wait);
};

// Sleeps in steps of at most kPollStepMs so that a stop cuts a long delay short. A wait of 50 ms
// takes three 20 ms sleeps, so it can overshoot by part of a step; a zero wait does not sleep.
bool LoopbackHttpServer::State::pause(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(kPollStepMs)));
    return !stop;
}

// Also returns true when poll reports an error or hang-up; the caller's next send, recv or accept
// then finds out which. A timeout or an interrupted poll goes round again to recheck `stop`.
bool LoopbackHttpServer::State::wait_for(int fd, short events) {
    while (!stop) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, kPollStepMs);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

bool LoopbackHttpServer::State::write_all(int conn, std::string_view data) {
    while (!data.empty()) {
        if (!wait_for(conn, POLLOUT)) return false;
        // send may take only part of the data, so the loop continues with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that would end the test binary,
        // and MSG_DONTWAIT keeps the thread from blocking where it could not see `stop`.
        ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool LoopbackHttpServer::State::read_request(int conn, SeenRequest& req) {
    std::string data;
    char buf[16384];
    // True means that reading may go on, not that `data` grew; false means a stop, an error or the
    // peer closing its end.
    auto read_more = [&]() -> bool {
        if (!wait_for(conn, POLLIN)) return false;
        ssize_t n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t head_end;
    // Searches the whole buffer again after a read, because the blank line can be split between
    // two reads.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeadBytes || !read_more()) return false;
    }
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, which gives the 4-character target
    // "/a?b". The fallback to 0 only avoids computing with npos; the check below rejects that
    // case.
    auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        req.headers.emplace_back(std::string(name), std::string(value));
        // from_chars leaves `length` at 0 if the value does not start with a digit, and the body
        // is then empty.
        if (iequals(name, "Content-Length")) std::from_chars(value.data(), value.data() + value.size(), length);
    }
    // The views taken from the head point into `data`, so erasing has to wait until method, target
    // and headers are copied. What remains is the part of the body that arrived with the head.
    data.erase(0, head_end + 4);
    while (data.size() < length)
        if (!read_more()) return false;
    req.body = data.substr(0, length);
    return true;
}

void LoopbackHttpServer::State::serve(int conn) {
    SeenRequest req;
    if (read_request(conn, req)) {
        {
            std::lock_guard lock(mutex);
            // Recorded before the handler runs, so wait_for_requests can return while the reply is
            // still unwritten.
            seen.push_back(req);
        }
        seen_cv.notify_all();
        Reply reply;
        {
            // The lock covers only the handler call; delays and writing happen outside it, so a
            // slow or endless reply does not hold up other connections.
            std::lock_guard lock(handler_mutex);
            reply = handler(req);
        }
        if (reply.take_over) {
            reply.take_over(conn, req);
            ::shutdown(conn, SHUT_RDWR);
            ::close(conn);
            return;
        }
        // A stop during the delay skips the writing, and an endless reply ends when write_all
        // fails because the client left or the server stopped.
        bool open = pause(reply.delay) && write_all(conn, reply.bytes);
        while (open && !reply.repeat.empty()) open = write_all(conn, reply.repeat);
        if (open && reply.hold_open) {
            // Until the client closes its end (readable with nothing to read) or the server stops.
            char buf[4096];
            while (wait_for(conn, POLLIN)) {
                ssize_t n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
            }
        }
    }
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
}

void LoopbackHttpServer::State::accept_loop() {
    // Ends only when `stop` is set or poll fails; a failed accept just leads to the next wait.
    while (wait_for(listen_fd, POLLIN)) {
        int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::lock_guard lock(mutex);
        // Finished threads stay in the list until the destructor joins them.
        connections.emplace_back([this, conn] { serve(conn); });
    }
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.handler = std::move(handler);
    s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then writes the chosen port back into `addr`.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listen_fd, 64) != 0 ||
        ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(s.listen_fd);
        // The destructor does not run when the constructor throws, so the socket is closed just
        // before this.
        throw std::runtime_error("binding the loopback server failed");
    }
    s.port = ntohs(addr.sin_port);
    // The socket is already listening, so clients can connect as soon as the constructor returns.
    // The captured reference stays valid because the destructor joins this thread before the state
    // is released.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

LoopbackHttpServer::LoopbackHttpServer(std::vector<Reply> script)
    : LoopbackHttpServer([script = std::move(script), next = std::size_t{0}](const SeenRequest&) mutable {
          if (next < script.size()) return script[next++];
          return Reply::status(500, "unscripted request");
      }) {}

LoopbackHttpServer::LoopbackHttpServer(std::vector<Route> routes)
    : LoopbackHttpServer([routes = std::move(routes),
                          next = std::vector<std::size_t>{}](const SeenRequest& req) mutable {
          next.resize(routes.size());
          // Without a query, find gives npos and substr keeps the whole target; "/a?b" becomes
          // "/a".
          const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
          for (std::size_t i = 0; i < routes.size(); ++i) {
              // The first matching route decides: once its replies are used up the answer is 500,
              // even if a later route has the same method and path.
              if (routes[i].method != req.method || routes[i].path != path) continue;
              if (next[i] < routes[i].replies.size()) return routes[i].replies[next[i]++];
              return Reply::status(500, "unscripted request");
          }
          return Reply::status(404, "no route");
      }) {}

LoopbackHttpServer::~LoopbackHttpServer() {
    auto& s = *state_;
    // Must be set before the joins, since the loops of the acceptor and the connections end by
    // seeing it.
    s.stop = true;
    s.acceptor.join();
    // No new connection threads once the acceptor is gone.
    for (auto& t : s.connections) t.join();
    ::close(s.listen_fd);
}

int LoopbackHttpServer::port() const { return state_->port; }

std::string LoopbackHttpServer::origin() const { return fmt::format("http://127.0.0.1:{}", state_->port); }

std::string LoopbackHttpServer::url(std::string_view path) const { return origin() + std::string(path); }

std::vector<SeenRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

bool LoopbackHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    // The predicate is checked before waiting, so requests read earlier count too; false means the
    // bound passed with fewer than `count`.
    return state_->seen_cv.wait_for(lock, bound, [&] { return state_->seen.size() >= count; });
}

} // namespace tovalo::testing
