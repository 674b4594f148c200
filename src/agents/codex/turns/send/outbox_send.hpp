// The Codex paths of one outbox send: starting a turn for the operation (the
// program registers the real starter in the application handle's shared state,
// tests their scripted ones; without one the real starter runs), steering the
// running turn, and the classification of their errors.
#pragma once

#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/lifecycle/runner/turn_execution_error.hpp"
#include "agents/dispatch/selection/permit.hpp"
#include "chat/contracts/runs.hpp"
#include "chat/send/request.hpp"
#include "chat/send/send_error.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::turns::send::outbox_send {

// The permit the dispatch's preflight hands to the start, passed unchanged;
// its Codex kind carries the Codex preflight's own permit and lease.
using dispatch::selection::ChatSelectionPermit;

inline constexpr std::string_view kSteerNotAcceptedYet =
    "The active agent turn did not accept this message yet. The message remains queued.";
inline constexpr std::string_view kNoActiveTurnToSteer =
    "There is no active agent turn to steer. The message remains queued.";
inline constexpr std::string_view kSteerTurnChanged =
    "The agent turn changed before this guidance was admitted. The message remains queued.";
inline constexpr std::string_view kSteerThreadUnavailable =
    "The selected Codex thread is no longer available. The message remains queued.";
inline constexpr std::string_view kSteerThreadNotActive =
    "The selected Codex thread is not the active turn. The message remains queued.";
inline constexpr std::string_view kSteerAcceptedForOtherTurn =
    "Codex app-server accepted the steer for a different turn. Check the timeline before sending again.";
inline constexpr std::string_view kSteerReturnedNoTurnId = "turn/steer returned no turn id";
inline constexpr std::string_view kSteerTurnEndedWhileTaking =
    "The Codex turn ended while it took this message. Check the timeline before sending it again.";

class CodexOutboxTurnStarter {
public:
    virtual ~CodexOutboxTurnStarter();
    // Starts and follows a Codex turn for the outbox operation.
    virtual platform::async::Task<chat::send::ChatSendOutcome> execute_codex_app_server_chat_send_with_selection_for_outbox(
        chat::send::ChatSendRequest request, ChatSelectionPermit permit) = 0;
};

// Through the starter registered with the request's application, else the real one.
platform::async::Task<chat::send::ChatSendOutcome> execute_codex_app_server_chat_send_with_selection_for_outbox(
    chat::send::ChatSendRequest request, ChatSelectionPermit permit);

// Unadmitted with the error's display text, or with the text.
chat::send::ChatSendError pre_admission_error(const AppError& error);
chat::send::ChatSendError pre_admission_error(std::string text);
// The app-server's steering refusal keeps the message queued (Deferred); any
// other error leaves its delivery uncertain.
chat::send::ChatSendError steer_admission_error(const AppError& error);
// The send's answer after a failed turn: the turn's failure when the failed
// settlement itself failed or still answers "sending", else its result
// ("sent" or "canceled").
std::expected<chat::contracts::ChatSendResult, lifecycle::runner::TurnExecutionError> resolve_failed_turn_finalization(
    lifecycle::runner::TurnExecutionError failure,
    std::expected<chat::contracts::ChatSendResult, std::string> finalization);
// Appends the id unless present; nothing when the list's mutex is poisoned.
// False when the run's ending has already taken the list: the id would
// never be settled.
bool remember_accepted_steer_operation(const std::string& operation_id,
                                       lifecycle::active_turns::AcceptedSteerOperations& accepted);

// Hands the message to the session's running Codex turn through "turn/steer".
platform::async::Task<chat::send::ChatSendOutcome> execute_codex_app_server_chat_steer_for_outbox(
    chat::send::ChatSendRequest request);

} // namespace tovalo::agents::codex::turns::send::outbox_send
