// The reader of one Codex turn: it takes the notifications the actor routes to
// the turn, hands them to the turn's owner as events and decides how the turn
// ended. Its operations are members of the client (client.hpp); this header
// holds what its owners implement and receive.
#pragma once

#include "agents/codex/app_server/types/terminal_failures.hpp"
#include "agents/codex/app_server/types/turn_requests.hpp"
#include "chat/approvals/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <string>
#include <unordered_map>

namespace tovalo::agents::codex::app_server::turn_events::reader {

using types::terminal_failures::CodexAppServerTurnFailure;
using types::turn_requests::CodexAppServerTurnEvent;

// The owner of a turn: chat turns, one-shot internal turns, private workers.
// Each call is awaited to its end before the next event is handed over; an
// error ends the reading.
class CodexAppServerTurnEventHandler {
public:
    virtual ~CodexAppServerTurnEventHandler() = default;
    virtual platform::async::Task<Result<void>> handle_turn_event(CodexAppServerTurnEvent event) = 0;
};

// The approvals asked in the turn and not yet resolved.
using PendingTurnApprovals =
    std::unordered_map<chat::approvals::models::ChatApprovalRequestId, chat::approvals::models::ChatApprovalRequest>;

// The reply text, or how the turn failed.
using TurnReadResult = std::expected<std::string, CodexAppServerTurnFailure>;

inline constexpr std::string_view kNotificationStreamClosed = "Codex app-server notification stream closed";

// An AppError as a transport failure: its display text, no info, no status.
CodexAppServerTurnFailure turn_transport_failure(const AppError& error);
// The turn's notification channel closed before its end.
CodexAppServerTurnFailure notification_stream_closed_failure();

} // namespace tovalo::agents::codex::app_server::turn_events::reader
