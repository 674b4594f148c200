// The state of the relay transport the device link client currently owns:
// how far it has come, when it last showed life, and the handles its tasks
// and the rest of the program use to reach it.
#pragma once

#include "platform/async/channel.hpp"
#include "services/device_link_client/relay/outbound_events/queue.hpp"
#include "services/device_link_client/relay/ws_sender.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovalo::services::device_link_client::core::connection_state {

// Raw outgoing frames of one transport.
inline constexpr std::size_t kRawFrameQueueCapacity = 512;
using RawFrameSender = platform::async::Sender<std::vector<std::uint8_t>>;

enum class ConnectionPhaseKind { Disconnected = 0, Connecting = 1, Opening = 2, Ready = 3 };

struct ConnectionPhase {
    ConnectionPhaseKind kind = ConnectionPhaseKind::Disconnected;
    std::uint64_t generation = 0;  // meaningful unless Disconnected

    static ConnectionPhase disconnected() { return {}; }
    static ConnectionPhase connecting(std::uint64_t g) { return {ConnectionPhaseKind::Connecting, g}; }
    static ConnectionPhase opening(std::uint64_t g) { return {ConnectionPhaseKind::Opening, g}; }
    static ConnectionPhase ready(std::uint64_t g) { return {ConnectionPhaseKind::Ready, g}; }

    bool is(ConnectionPhaseKind k, std::uint64_t g) const { return kind == k && generation == g; }
    // Any phase but Disconnected, with generation `g`.
    bool carries(std::uint64_t g) const { return kind != ConnectionPhaseKind::Disconnected && generation == g; }
    bool operator==(const ConnectionPhase&) const = default;
};

// The senders are present only while Opening or Ready, the ready control
// sender only while Ready; Disconnected holds no sender and no activity.
struct DeviceLinkConnectionState {
    ConnectionPhase phase;
    std::optional<std::chrono::steady_clock::time_point> last_activity;
    // The last connection generation handed out; it never goes back.
    std::uint64_t generation_counter = 0;
    std::optional<relay::ws_sender::DeviceLinkControlSender> control_sender;
    // The same sender again, once the server acknowledged the registration.
    std::optional<relay::ws_sender::DeviceLinkControlSender> ready_control_sender;
    std::optional<relay::outbound_events::OutboundEventSender> event_sender;
    std::optional<RawFrameSender> frame_sender;
};

// Back to Disconnected: every sender dropped, the activity forgotten; the
// generation counter stays, so the next generation is new.
void disconnect_connection(DeviceLinkConnectionState& state);

} // namespace tovalo::services::device_link_client::core::connection_state
