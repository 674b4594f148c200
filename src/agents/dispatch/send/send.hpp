// The agent dispatch of one outbox send: the request goes to a Codex start, a
// Codex steer, a Claude start or a Claude steer, by the admitted permit and
// the send mode. Nothing is recorded or retried here.
#pragma once

#include "agents/dispatch/selection/permit.hpp"
#include "chat/outbox/model/records/enums.hpp"
#include "chat/send/request.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <optional>
#include <string_view>

namespace tovalo::agents::dispatch::send {

inline constexpr std::string_view kSelectionAuthorityEnded =
    "The model selection authority ended before turn admission. The message remains queued.";

// Only SteerRunning steers; Queue and InterruptRunning start a turn.
platform::async::Task<chat::send::ChatSendOutcome> send(
    chat::send::ChatSendRequest request, std::optional<selection::ChatSelectionPermit> permit,
    chat::outbox::model::records::WorkspaceChatOutboxSendMode mode);

} // namespace tovalo::agents::dispatch::send
