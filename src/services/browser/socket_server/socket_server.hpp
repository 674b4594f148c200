// The bridge socket: a Unix stream socket in the bridge's private runtime
// folder, mode 0600, served by one accept task with one task per connection
// (one request line, one reply line). A 5-second check binds the socket again
// when its file was deleted; a file another process put at the path is never
// taken over or removed.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace tovalo::services::browser::command_queue {
class BrowserBridge;
}

namespace tovalo::services::browser::socket_server {

struct ServerTimings {
    // How often the socket file is checked (the first check is at once).
    platform::async::Duration identity_check = std::chrono::seconds(5);
    // How long a connection may take to send its request line, and to read its reply.
    platform::async::Duration request_wait = std::chrono::seconds(10);
    // How long accepting rests after the process or the system ran out of
    // descriptors: retrying at once would spin and log without end.
    platform::async::Duration accept_pause = std::chrono::milliseconds(250);
};

// The largest request line, its newline included.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024 * 1024;
// The largest reply text: the host program refuses reply lines of 1 MiB and
// more, newline included, so the text must stay one byte below that.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024 - 1;

class BrowserBridgeServer {
public:
    struct Shared;
    explicit BrowserBridgeServer(std::shared_ptr<Shared> shared);
    ~BrowserBridgeServer();

    const std::filesystem::path& socket_path() const;
    // From now on no connection writes a reply: for a stop that first wakes
    // the requests waiting in the bridge.
    void refuse_replies();
    // Ends the accept task and every open connection (a request waiting in the
    // router is closed without a reply), then removes the socket file only
    // when it is still the one this server bound. The removal's failure is
    // the result. Later calls do nothing.
    platform::async::Task<Result<void>> stop();
#ifdef TOVALO_TEST_SEAMS
    // How many checks of the socket file have ended: a test that changed the
    // file sees checks made after the change, where waiting a while could
    // only show that none had acted yet.
    std::uint64_t identity_checks_for_tests() const;
#endif

private:
    std::shared_ptr<Shared> shared_;
};

// Binds `path` (a stale file there is removed first) and starts the accept
// task. `rebound` runs after each successful re-bind of a deleted socket.
// FILE_SYSTEM_ERROR "Failed to remove browser bridge socket '{}': {}", or
// NETWORK_ERROR "Failed to start browser bridge socket '{}': {}".
platform::async::Task<Result<std::shared_ptr<BrowserBridgeServer>>> start_browser_bridge_server_at(
    std::filesystem::path path, std::shared_ptr<command_queue::BrowserBridge> bridge, std::function<void()> rebound,
    ServerTimings timings = {});

// At the bridge's socket path, re-installing the native messaging manifest after a re-bind.
platform::async::Task<Result<std::shared_ptr<BrowserBridgeServer>>> start_browser_bridge_server(
    std::shared_ptr<command_queue::BrowserBridge> bridge, ServerTimings timings = {});

} // namespace tovalo::services::browser::socket_server
