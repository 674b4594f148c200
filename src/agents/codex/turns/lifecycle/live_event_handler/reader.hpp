// The reader of a chat turn: the client's turn reader run with the chat
// turn's event handler, the command output store opened for it, and the
// pending assistant text flushed whatever the outcome.
#pragma once

#include "agents/codex/app_server/turn_events/reader/reader.hpp"
#include "agents/codex/app_server/types/notifications.hpp"
#include "agents/codex/app_server/types/turn_requests.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"
#include "platform/async/channel.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::reader {

inline constexpr std::string_view kLiveReaderInitializationPhase = "live_reader_initialization";

// The reply text, or how the turn failed: terminal (with its status), the
// notification stream closed, or transport (a handler error among them). A
// store that cannot be opened is logged and the turn is still read. A turn
// joined while it ran passes `quiet_bound` (the client's reader explains it).
platform::async::Task<app_server::turn_events::reader::TurnReadResult> read_codex_app_server_turn_with_live_timeline(
    std::shared_ptr<app_server::CodexAppServerClient> client, timeline::live_timeline::LiveEmissionContext context,
    std::string thread_id, std::string turn_id,
    platform::async::Receiver<app_server::types::notifications::CodexAppServerNotification> notifications,
    std::optional<platform::async::Receiver<app_server::types::turn_requests::CodexAppServerTurnControl>> controls,
    timeline::live_timeline::LiveAppServerTurnTimeline& timeline, bool auto_accepts_approvals,
    std::optional<platform::async::Duration> quiet_bound = std::nullopt);

} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::reader
