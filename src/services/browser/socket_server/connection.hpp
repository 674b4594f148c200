// One bridge connection: one request line in (at most 64 MiB, newline
// included, within the request wait), the router's answer out as one compact
// JSON line. Every failure closes the connection without a reply.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace tovalo::services::browser::command_queue {
class BrowserBridge;
}

namespace tovalo::services::browser::socket_server {

using UnixSocket = boost::asio::local::stream_protocol::socket;

// Reads the request line of `socket`, within `wait` (the socket is closed when
// it passes), and parses it. NETWORK_ERROR for a late, closed, failed or too
// large request; JSON_ERROR "Invalid browser bridge IPC JSON: {}".
platform::async::Task<Result<nlohmann::json>> read_ipc_request(std::shared_ptr<UnixSocket> socket,
                                                               platform::async::Duration wait);

// The compact text and one newline. NETWORK_ERROR "Browser bridge IPC response
// is too large for Chrome native messaging." past kMaxReplyBytes.
platform::async::Task<Result<void>> write_line_json(std::shared_ptr<UnixSocket> socket, nlohmann::json value);

// The whole exchange; failures are logged. When `stopping` is set by the time
// the router answers, the connection closes without a reply. While the
// router works the connection is watched for its peer's close, which ends a
// waiting poll. A reply that carries a command is handed over as
// services/browser/bridge/handover.hpp says, within `wait`: a command the
// peer did not take in that time goes back to the bridge's queue, one taken
// after its caller stopped waiting is answered without and dropped, and one
// it took goes back only when its reply never reached the peer whole.
platform::async::Task<void> handle_ipc_connection(std::shared_ptr<UnixSocket> socket,
                                                  std::shared_ptr<command_queue::BrowserBridge> bridge,
                                                  platform::async::Duration wait,
                                                  std::shared_ptr<const std::atomic<bool>> stopping);

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, every wait of a connection (for its request,
// for a command's take and for its reply's write), as it starts, hands `hook` what its timer does
// when it completes. A test runs that on the connection's executor whenever
// it chooses, as a completion already queued runs after its wait ended:
// cancelling the timer cannot take that back.
class ScopedConnectionWaitExpiryForTests {
public:
    explicit ScopedConnectionWaitExpiryForTests(std::function<void(std::function<void()> expire)> hook);
    ~ScopedConnectionWaitExpiryForTests();
    ScopedConnectionWaitExpiryForTests(const ScopedConnectionWaitExpiryForTests&) = delete;
    ScopedConnectionWaitExpiryForTests& operator=(const ScopedConnectionWaitExpiryForTests&) = delete;
};

// Test builds only: while alive, the write of a taken command's reply line
// (its line feed counted) puts out only the first `written(line size)` bytes
// and then fails, as when the connection is closed under it; a count of the
// whole line or more leaves the write alone.
class ScopedReplyWriteCutForTests {
public:
    explicit ScopedReplyWriteCutForTests(std::function<std::size_t(std::size_t line_size)> written);
    ~ScopedReplyWriteCutForTests();
    ScopedReplyWriteCutForTests(const ScopedReplyWriteCutForTests&) = delete;
    ScopedReplyWriteCutForTests& operator=(const ScopedReplyWriteCutForTests&) = delete;
};
#endif

} // namespace tovalo::services::browser::socket_server
