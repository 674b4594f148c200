// The one way live events of chat runs leave the desktop: every window gets
// "chat:stream" (live rows only the windows subscribed to their timeline,
// coalesced per target and accounted in the delivery ledger), the four run
// lifecycle events also a "chat:progress" summary, and remote clients a
// "chat:timeline-updated" copy while they hold interest in the session.
// Nothing here fails towards its caller: failures are logged.
#pragma once

#include "chat/runs/stream_events/blocks_coalescer.hpp"
#include "chat/runs/stream_events/live_delivery_observability.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::runs::stream_events {

inline constexpr std::string_view kChatStreamEvent = "chat:stream";
inline constexpr std::string_view kChatProgressEvent = "chat:progress";
// A target's first pending rows wait this long for newer states.
inline constexpr auto kBlocksFlushDelay = std::chrono::milliseconds(50);
// A live row that grows piece by piece (a streamed reply, a command's output)
// is written to the overlay and sent at most this often, by either agent.
inline constexpr auto kStreamedRowInterval = std::chrono::milliseconds(100);

void emit_chat_stream_event(platform::shell::AppHandle& app, nlohmann::json payload);
// The desktop half alone (both kinds of payload).
void emit_chat_desktop_stream_event(platform::shell::AppHandle& app, nlohmann::json payload);
// The relay half alone.
void emit_chat_relay_timeline_event(platform::shell::AppHandle& app, const nlohmann::json& payload);

// The session and target thread; none without a non-blank "appSessionId".
std::optional<BlocksTargetKey> blocks_target_key(const nlohmann::json& payload);

// A receipt of the page's listener, as the receipts command hands it on.
void record_live_delivery_listener_seen(std::string_view webview_label, std::string_view subscription_id,
                                        std::uint64_t stream_revision, std::uint64_t listener_seen_at_ms,
                                        std::uint64_t handler_duration_us);
void abandon_live_delivery_records(std::string_view webview_label, std::optional<std::string_view> subscription_id);
LiveDeliveryObservabilitySnapshot live_delivery_observability_snapshot();

// Wall-clock epoch milliseconds (0 for a clock before the epoch), as the
// stream's timestamps are written.
std::uint64_t epoch_ms_now();

// For tests only: an empty coalescer and ledger, as at start.
void reset_chat_stream_state_for_tests();

} // namespace tovalo::chat::runs::stream_events
