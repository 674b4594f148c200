#include "browser_bridge_host/host.hpp"

#include "browser_bridge_host/fd_io.hpp"
#include "browser_bridge_host/native_messaging.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <new>

namespace tovalo::browser_bridge_host {

namespace {

// Every message in turn; the failure text that ended the run, or nothing
// when Chrome closed the port (seen while a reply is awaited as well).
HostResult<void> relay_messages(std::span<const std::string> args, int in_fd, int out_fd, const HostWaits& waits) {
    if (auto origin = verify_chrome_origin(args); !origin) return origin;
    for (;;) {
        auto message = read_native_message(in_fd);
        if (!message) return std::unexpected(std::move(message).error());
        if (!*message) return {};
        nlohmann::json& value = **message;
        if (auto attached = attach_ipc_secret(value); !attached) return attached;
        // Chrome closes the port's pipes when the extension reloads, and ends
        // the host only later: a host that went on waiting would take a
        // command that nobody can receive.
        auto relayed = send_ipc_request(value, waits, ChromePipes{in_fd, out_fd},
                                        [&](const nlohmann::json& reply) { return write_native_message(out_fd, reply); });
        if (!relayed) return std::unexpected(std::move(relayed).error());
        if (!*relayed) return {};
    }
}

} // namespace

int run_browser_bridge_host(std::span<const std::string> args, int in_fd, int out_fd, int err_fd,
                            const HostWaits& waits) {
    HostResult<void> outcome;
    // Nothing may escape the program's one loop: an allocation that fails on
    // a large frame still ends through the failure path.
    try {
        outcome = relay_messages(args, in_fd, out_fd, waits);
    } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
    }
    if (outcome) return 0;
    const std::string& failure = outcome.error();
    // Whether Chrome gets it or not, the standard error line reports the failure.
    (void)write_native_message(out_fd, nlohmann::json{{"type", "tovalo.error"}, {"error", failure}});
    std::string line(kFailureLinePrefix);
    line += failure;
    line.push_back('\n');
    (void)write_fully(err_fd, line);
    return 0;
}

} // namespace tovalo::browser_bridge_host
