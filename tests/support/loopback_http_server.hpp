// A small HTTP/1.1 server on 127.0.0.1 (a port the system picks) for tests of
// code that talks HTTP: each request is answered with a Reply, either from a
// script (one per request, in order), from scripts per route, or from a
// handler, and every request is recorded as the server read it. Replies are raw bytes, so a test can send
// anything a hostile or broken peer would: a truncated head, a body shorter
// than its length, a gzip bomb, a body that never ends, a redirect.
//
// Each connection is served on its own thread and carries one request: the
// server closes it once the reply is written (helpers say "Connection: close").
// The destructor stops the server and joins every thread within a bounded time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::testing {

// One request as the server read it.
struct SeenRequest {
    std::string method;
    std::string target; // "/path?query", as on the request line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // read by Content-Length

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// What the server sends for one request.
struct Reply {
    // Written as they are: status line, headers, blank line, body.
    std::string bytes;
    // After `bytes`, written again and again until the client goes away or the
    // server stops (a body that never ends).
    std::string repeat;
    // After writing, keep the connection open, sending nothing more, until the
    // client closes it or the server stops (a silent or stalled server).
    bool hold_open = false;
    // Waited before anything is written (a slow server).
    std::chrono::milliseconds delay{0};
    // When set, the connection is handed to it once the request is read (a
    // protocol upgrade): it owns the socket until it returns, on the
    // connection's thread, and must return when the server's owner stops it.
    // Nothing else is written; the server closes the socket afterwards.
    std::function<void(int socket, const SeenRequest& request)> take_over;

    // The same reply, written after `wait`.
    Reply after(std::chrono::milliseconds wait) const;

    // A complete response with Content-Length and "Connection: close";
    // `extra_headers` are whole lines, each ending in "\r\n".
    static Reply status(int code, std::string_view body = {}, std::string_view extra_headers = {});
    static Reply ok(std::string_view body, std::string_view content_type = "text/plain");
    // A redirect with an empty body to `location`.
    static Reply redirect(int code, std::string_view location, std::string_view extra_headers = {});
    static Reply raw(std::string bytes);
    // Reads the request and never answers.
    static Reply silent();
    // Reads the request and closes the connection without a byte.
    static Reply drop();
    // `head` (status line and headers, blank line included), then `chunk` forever.
    static Reply endless(std::string head, std::string chunk);
    static Reply taken_over(std::function<void(int socket, const SeenRequest& request)> take_over);
};

// The replies of one route: requests whose method and path (the target
// without its query) match take the replies in order; requests beyond them
// get a 500 with the body "unscripted request".
struct Route {
    std::string method;
    std::string path;
    std::vector<Reply> replies;
};

class LoopbackHttpServer {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    // Calls `handler` for each request, one call at a time.
    explicit LoopbackHttpServer(Handler handler);
    // Answers the n-th request with script[n]; requests beyond the script get
    // a 500 with the body "unscripted request".
    explicit LoopbackHttpServer(std::vector<Reply> script);
    // Scripts per route; a request on no route gets a 404 with the body "no route".
    explicit LoopbackHttpServer(std::vector<Route> routes);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>".
    std::string origin() const;
    // origin() followed by `path` ("/a?b").
    std::string url(std::string_view path) const;

    // Every request read so far, in arrival order.
    std::vector<SeenRequest> requests() const;
    // Waits at most `bound` until `count` requests have been read.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tovalo::testing
