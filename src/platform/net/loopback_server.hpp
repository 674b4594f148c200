// A small HTTP/1.1 server on a loopback address for pages the program shows
// to a browser it drives: one GET route whose path is a single segment,
// answered by a handler. Everything else gets the router's standard answers:
// 404 with an empty body for any other path, 405 for another method on a
// one-segment path, 400 for a segment that is not text once percent-decoded.
//
// The server runs on the asynchronous runtime, on one strand. Dropping the
// handle stops it: the listener is closed before the destructor returns (new
// connections are refused) and open connections are closed.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::net {

struct LoopbackReply {
    int status = 200;
    // Sent in this order; Content-Length is added by the server.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static LoopbackReply empty(int status) { return LoopbackReply{status, {}, {}}; }
};

// Takes the path segment, percent-decoded and valid UTF-8 (the query is not
// part of it). Runs on a runtime worker inside the server's strand: it must
// not wait for other tasks.
using SegmentHandler = std::function<LoopbackReply(std::string_view segment)>;

// Which step of starting failed: binding a listener, or reading its address.
enum class LoopbackStartStep { Bind, Address };

struct LoopbackStartError {
    LoopbackStartStep step = LoopbackStartStep::Bind;
    // The system's text; "could not resolve to any address" when the address
    // text names none.
    std::string message;
};

class LoopbackServer {
public:
    struct Options {
        // Called once, off the caller's thread, when the server stops because
        // of an error rather than because it was dropped.
        std::function<void(std::string_view error)> on_error;
        // Null: the process-wide runtime.
        async::Runtime* runtime = nullptr;
    };

    // Binds "host:port" ("127.0.0.1:0" lets the system pick a free port),
    // trying each address the text resolves to, and starts serving.
    static std::expected<std::unique_ptr<LoopbackServer>, LoopbackStartError> start(std::string_view address,
                                                                                    SegmentHandler handler,
                                                                                    Options options);
    static std::expected<std::unique_ptr<LoopbackServer>, LoopbackStartError> start(std::string_view address,
                                                                                    SegmentHandler handler) {
        return start(address, std::move(handler), Options{});
    }

    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The bound socket address: "127.0.0.1:43817".
    const std::string& address() const { return address_; }

    struct State;

private:
    LoopbackServer(std::shared_ptr<State> state, std::string address)
        : state_(std::move(state)), address_(std::move(address)) {}
    std::shared_ptr<State> state_;
    std::string address_;
};

} // namespace tovalo::platform::net
