// The desktop's side of the bridge host program: each message goes out on a
// new connection to the bridge socket as one compact JSON line, and the first
// line that comes back is the reply, or the offer of a command that the host
// takes before its reply comes.
#pragma once

#include "browser_bridge_host/native_messaging.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tovalo::browser_bridge_host {

// The JSON text of a request, its line feed not counted, and the reply line,
// its line feed counted. The desktop writes at most 1,048,575 bytes of JSON
// and a line feed, so each of its replies fits.
inline constexpr std::size_t kMaxRelayRequestBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxRelayReplyLineBytes = 1024 * 1024;

struct HostWaits {
    std::chrono::milliseconds connect = std::chrono::seconds(5);
    // Counted from the moment the whole request has been written.
    std::chrono::milliseconds reply = std::chrono::seconds(35);
};

// The waits of this run: the defaults, which only a test build lets the
// environment shorten.
HostWaits host_waits();

#ifdef TOVALO_TEST_SEAMS
// "TOVALO_BROWSER_BRIDGE_HOST_TEST_WAITS" as "<connect ms>,<reply ms>";
// nothing when unset or not of that form.
inline constexpr const char* kTestWaitsEnv = "TOVALO_BROWSER_BRIDGE_HOST_TEST_WAITS";
std::optional<HostWaits> host_waits_from_test_environment();
#endif

// "Timed out waiting for Tovalo desktop browser bridge response after {}
// seconds." with the wait in seconds (35 in the program users run).
std::string reply_timeout_text(std::chrono::milliseconds wait);

// The bridge socket path; creating the runtime folder when needed. A failure
// is the display text of the folder's error.
HostResult<std::filesystem::path> browser_bridge_ipc_endpoint();

// Hands a reply on to Chrome; its failure ends the host.
using ReplyDelivery = std::function<HostResult<void>(const nlohmann::json& reply)>;

// Chrome's ends of the host's standard streams, as the relay watches them
// (-1: not watched).
struct ChromePipes {
    int input = -1;
    int output = -1;
};

// Connects within `waits.connect`, exchanges the message and gives the reply
// to `deliver`. A reply that carries a command comes as an offer, which the
// host takes only while Chrome can still get it (its input open, its output
// still read) and then passes on what the desktop sends for the take, saying
// once it has done so (services/browser/bridge/handover.hpp). That reply
// counts only with its line feed, as on the desktop's side: one that the
// stream ends before is the failure "Tovalo desktop closed the browser bridge
// response.", and nothing of it reaches Chrome. False when
// Chrome's input ended while the reply was awaited, or before an offer was
// taken: Chrome has closed the port, nothing is delivered and the connection
// is closed at once. The connection is closed whatever the outcome.
HostResult<bool> send_ipc_request(const nlohmann::json& message, const HostWaits& waits, ChromePipes chrome,
                                  const ReplyDelivery& deliver);

// Writes the request line on the connected socket `fd` (no time limit) and
// reads the reply line within `reply_wait`, its line feed included, and no
// byte after it. The reply may be any JSON value; nothing when
// `chrome_input` (-1: not watched) ended first.
HostResult<std::optional<nlohmann::json>> send_ipc_request_on_stream(int fd, const nlohmann::json& message,
                                                                     std::chrono::milliseconds reply_wait,
                                                                     int chrome_input = -1);

#ifdef TOVALO_TEST_SEAMS
// "TOVALO_BROWSER_BRIDGE_HOST_TEST_STOP" as "before-take", "reply-unread"
// (after the take, once the first bytes of the reply have come) or
// "before-delivered": the host stops itself (SIGSTOP) at that step of a
// command's hand-over, for a test to kill or continue it there.
inline constexpr const char* kTestStopEnv = "TOVALO_BROWSER_BRIDGE_HOST_TEST_STOP";
#endif

} // namespace tovalo::browser_bridge_host
