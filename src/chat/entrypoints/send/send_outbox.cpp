/*
 * Carries one outbox message from the drain's arguments to the agent's answer. Checks that need no
 * I/O come first, then earlier attempts in the ledger, the selection permit, the interruption if
 * asked for, and the admission of a run; only then is the request sent. Each step can end the
 * operation with a refusal, and the two ledger steps also with a stored or recovered result. The
 * input lives in the operation's own frame because the steps borrow it by reference, and the
 * reservation has to outlive the send because its guard finishes a run begun here.
 */
#include "chat/entrypoints/send/send_outbox.hpp"

#include "agents/dispatch/selection/preflight.hpp"
#include "agents/dispatch/send/send.hpp"
#include "chat/entrypoints/operations/operations.hpp"
#include "chat/entrypoints/send/admission.hpp"
#include "chat/entrypoints/send/outbox_start_interrupt.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/send/request.hpp"
#include "chat/sessions/activity.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::chat::entrypoints::send {

namespace {

using agents::dispatch::selection::ChatSelectionPermit;
using chat::send::ChatSendError;
using chat::send::ChatSendOutcome;

} // namespace

// Builds the request from copies, since the operation still needs the session and operation ids
// afterwards to record a failure. `input` is borrowed and must outlive the task.
platform::async::Task<ChatSendOutcome> execute_outbox_send(std::string run_id, std::optional<ChatSelectionPermit> permit,
                                                           const ChatSendInput& input,
                                                           std::shared_ptr<db_utils::SettingsRepository> settings,
                                                           bool flag, OutboxSendMode mode) {
    chat::send::ChatSendRequest request;
    request.session_id = input.session_id;
    request.prompt_text = input.prompt_text;
    request.operation_id = input.operation_id;
    request.run_id = std::move(run_id);
    request.thread_id = input.thread_id;
    request.model = input.model;
    request.reasoning_effort = input.reasoning_effort;
    request.access_mode = input.access_mode;
    request.speed_mode = input.speed_mode;
    request.user_text = input.user_text;
    request.image_paths = input.image_paths;
    request.attachments = input.attachments;
    request.app = input.app;
    request.settings = std::move(settings);
    request.flag = flag;
    // `mode` is passed on its own because it can differ from the send mode in `input` once a steer
    // has had to begin a new run.
    auto outcome = co_await agents::dispatch::send::send(std::move(request), std::move(permit), mode);
    co_return outcome;
}

platform::async::Task<ChatSendOutcome> send_outbox_operation(ChatSendInput input,
                                                             runtime::SessionChatSettingsPair requested,
                                                             runs::registry::OutboxStartCancelGuard guard,
                                                             std::optional<ChatSelectionPermit> permit,
                                                             bool strict_steer) {
    // A strict steer may only enter the exact run it names, so it needs that run's id and the
    // steer mode. With Queue, for example, it is deferred here before the ledger is read.
    if (strict_steer && (!input.expected_active_run_id || input.send_mode != OutboxSendMode::SteerRunning)) {
        co_return std::unexpected(ChatSendError::deferred(std::string(kStrictSteerNeedsExactRun)));
    }
    // A permit covers one session, thread and pair of settings. It is checked while still in hand,
    // before it is moved into the preflight step, which passes a given permit on unexamined.
    if (permit && !agents::dispatch::selection::matches_request(*input.app, *permit, input.session_id, input.thread_id,
                                                                requested)) {
        co_return std::unexpected(ChatSendError::unadmitted(std::string(kPermitOfAnotherTarget)));
    }
    auto settings = input.app->try_state<db_utils::SettingsRepository>();
    if (!settings) {
        co_return std::unexpected(
            ChatSendError::unadmitted(AppError::internal_error("The settings repository is not initialized.").to_string()));
    }

    // Handles rows left "sending" or "failed"; the canceled ones are left to the next step. Both
    // come before any new work so that a message the agent already has is not sent again.
    auto existing = co_await operations::resolve_existing_operation(input.app, settings, input.session_id,
                                                                    input.operation_id, input.thread_id);
    if (!existing) co_return std::unexpected(std::move(existing).error());
    // The outer optional being filled means the operation already has its answer, and nothing is
    // sent.
    if (*existing) co_return std::move(**existing);

    auto canceled =
        co_await admission::resolve_existing_outbox_operation(settings, input, runs::registry::chat_run_clock_ms());
    if (!canceled) co_return std::unexpected(std::move(canceled).error());
    if (*canceled) co_return std::move(**canceled);

    // Comes before the interruption, so that a selection refused here leaves the running turn
    // undisturbed.
    auto preflighted = co_await admission::reserve_after_selection_preflight(settings, input, requested,
                                                                              std::move(permit), strict_steer);
    if (!preflighted) co_return std::unexpected(std::move(preflighted).error());

    // The wait for the old turn can take about ten seconds. It happens before the workspace run
    // lock is taken, while this operation still holds the start/cancel guard.
    if (input.send_mode == OutboxSendMode::InterruptRunning) {
        auto interrupted = co_await interrupt_active_turn_before_outbox_start(input.app, input.session_id);
        if (!interrupted) co_return std::unexpected(std::move(interrupted).error());
    }

    // The guard is given away here and released once the run is settled, so cancellations of the
    // scope need not wait for the agent's answer.
    auto reserved = co_await admission::run_outbox_admission_after_selection_preflight(
        input, std::move(guard), std::move(*preflighted), strict_steer);
    if (!reserved) co_return std::unexpected(std::move(reserved).error());
    // Kept as a local to the end of the function: destroying it earlier would end a run begun here
    // while the agent still works on it.
    auto reservation = std::move(*reserved);

    auto touched = co_await sessions::activity::touch_session_activity(input.app, input.session_id,
                                                                       runs::registry::chat_run_clock_ms());
    // The activity time is secondary, so a failure is logged and the send goes on.
    if (!touched) {
        LOG_WARN(operations::kOperationsLogTarget, "Failed to update chat session activity for session '{}': {}",
                 input.session_id, touched.error().to_string());
    }

    // A steer whose observed run ended began a new run: it starts a turn.
    const auto mode = input.send_mode == OutboxSendMode::SteerRunning && reservation.guard ? OutboxSendMode::Queue
                                                                                         : input.send_mode;
    // The id is copied and the permit moved out, while the guard stays behind in the reservation.
    // The conversion is applied first, so the check below sees the kind that will be answered.
    auto outcome = chat::send::as_answered_to_a_leaving_program(co_await execute_outbox_send(
        reservation.run_id, std::move(reservation.permit), input, settings, true, mode));
    // Only a send that was not admitted is written as "failed"; a deferred one is left without
    // that record. The write is awaited before the function returns, so a run begun here is still
    // held meanwhile.
    if (!outcome && outcome.error().kind == ChatSendError::Kind::Unadmitted) {
        co_await operations::record_operation_error(settings, input.session_id, input.operation_id,
                                                    outcome.error().message, runs::registry::chat_run_clock_ms());
    }
    // The reservation's guard, if the run is ours, finishes it on the way out.
    co_return outcome;
}

// Turns the drain's arguments into the input of the operation. `steer_lane` becomes the strict
// steer flag, so a message from that lane can join its observed run but never begin one.
platform::async::Task<ChatSendOutcome> send_outbox_with_selection_typed(
    std::shared_ptr<platform::shell::AppHandle> app, outbox::service::send_attempt::arguments::OutboxSendArgs args,
    runs::registry::OutboxStartCancelGuard guard, std::optional<ChatSelectionPermit> permit, bool steer_lane) {
    ChatSendInput input;
    input.session_id = std::move(args.session_id);
    input.prompt_text = std::move(args.prompt_text);
    input.operation_id = std::move(args.operation_id);
    input.thread_id = std::move(args.thread_id);
    // These two are copied, not moved, because the whole selection is handed on below as the
    // requested settings and must still be intact.
    input.model = args.selection.model;
    input.reasoning_effort = args.selection.reasoning_effort;
    input.access_mode = std::move(args.access_mode);
    input.speed_mode = std::move(args.speed_mode);
    input.user_text = std::move(args.user_text);
    // An empty list leaves `image_paths` unset, so later code sees no images as an absent value
    // and not as an empty vector.
    if (!args.attachment_paths.empty()) input.image_paths = std::move(args.attachment_paths);
    input.attachments = std::move(args.attachments);
    input.expected_active_run_id = std::move(args.expected_active_run_id);
    input.app = std::move(app);
    input.send_mode = args.send_mode;
    // Every refusal on the way, the selection's and the admission's among
    // them, is answered as one to a leaving program.
    auto outcome = co_await send_outbox_operation(std::move(input), std::move(args.selection), std::move(guard),
                                                  std::move(permit), steer_lane);
    co_return chat::send::as_answered_to_a_leaving_program(std::move(outcome));
}

} // namespace tovalo::chat::entrypoints::send
