/*
 * Picks the starter that runs an outbox send and sorts the errors of sending and steering into
 * what they say about delivery: not admitted, deferred or uncertain. It also settles which answer
 * wins after a failed turn, and records steered messages for the run's ending to settle. The
 * accepted list is shared with that ending, so it is read and changed under its lock.
 */
#include "agents/codex/turns/send/outbox_send.hpp"

#include "agents/codex/turns/send/outbox_send/execution.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::agents::codex::turns::send::outbox_send {

namespace {

constexpr std::string_view kOutboxSendLogTarget = "app::agents::codex::turns::send::outbox_send";

} // namespace

CodexOutboxTurnStarter::~CodexOutboxTurnStarter() = default;

platform::async::Task<chat::send::ChatSendOutcome> execute_codex_app_server_chat_send_with_selection_for_outbox(
    chat::send::ChatSendRequest request, ChatSelectionPermit permit) {
    std::shared_ptr<CodexOutboxTurnStarter> starter;
    if (request.app) starter = request.app->try_state<CodexOutboxTurnStarter>();
    // The local shared pointer keeps the starter alive across the await below, also when it was
    // made just for this call.
    if (!starter) starter = std::make_shared<execution::CodexAppServerOutboxTurnStarter>();
    auto outcome =
        co_await starter->execute_codex_app_server_chat_send_with_selection_for_outbox(std::move(request), std::move(permit));
    co_return outcome;
}

chat::send::ChatSendError pre_admission_error(const AppError& error) {
    return chat::send::ChatSendError::unadmitted(error.to_string());
}

chat::send::ChatSendError pre_admission_error(std::string text) {
    return chat::send::ChatSendError::unadmitted(std::move(text));
}

chat::send::ChatSendError steer_admission_error(const AppError& error) {
    if (error.kind() == ErrorKind::CodexAppServerTurnSteerRejected) {
        LOG_DEBUG(kOutboxSendLogTarget, "Codex app-server rejected turn steering before admission: {}", error.to_string());
        return chat::send::ChatSendError::deferred(std::string(kSteerNotAcceptedYet));
    }
    return chat::send::ChatSendError::uncertain(error.to_string());
}

std::expected<chat::contracts::ChatSendResult, lifecycle::runner::TurnExecutionError> resolve_failed_turn_finalization(
    lifecycle::runner::TurnExecutionError failure,
    std::expected<chat::contracts::ChatSendResult, std::string> finalization) {
    // A finalization that answers "canceled" replaces the turn's failure, while one that answers
    // "sending" has settled nothing, so the failure stands.
    if (!finalization || finalization->status == chat::contracts::ChatSendStatus::Sending) {
        return std::unexpected(std::move(failure));
    }
    return std::move(*finalization);
}

bool remember_accepted_steer_operation(const std::string& operation_id,
                                       lifecycle::active_turns::AcceptedSteerOperations& accepted) {
    auto held = accepted.lock();
    if (!held) return true;
    // The flag is checked under the same lock as the append, so an id cannot slip in after the
    // list was taken.
    if ((*held)->settled) return false;
    auto& ids = (*held)->ids;
    if (std::find(ids.begin(), ids.end(), operation_id) == ids.end()) ids.push_back(operation_id);
    return true;
}

} // namespace tovalo::agents::codex::turns::send::outbox_send
