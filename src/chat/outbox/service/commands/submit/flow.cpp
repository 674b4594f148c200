/*
 * Takes a chat message through validation, fingerprint and duplicate check to storage, then wakes
 * the lane that can send it. Both public entry points lead into submit and differ only in whether
 * a session message travels with the request. A repeated operation may be answered from the outbox
 * as it stands, in which case nothing is stored and no drain is asked for here. Otherwise
 * preparation either completes the request itself or returns a stored submission, and only the
 * latter reaches stored_result. The answer does not wait for the send.
 */
#include "chat/outbox/service/commands/submit/flow.hpp"

#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/service/commands/submit/operation_identity.hpp"
#include "chat/outbox/service/commands/submit/validation.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"

#include <utility>
#include <variant>

namespace tovalo::chat::outbox::service::commands::submit::flow {

namespace {

using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxSubmitIntent;

SubmitResult stored_result(preparation::StoredSubmission stored, AppPtr app) {
    // The intent outweighs the mode: a steering entry submitted with Enqueue goes to the normal
    // lane, and with another intent to the steer lane. Entries in other modes always take the
    // normal lane.
    if (stored.entry.send_mode == WorkspaceChatOutboxSendMode::SteerRunning &&
        stored.intent != WorkspaceChatOutboxSubmitIntent::Enqueue) {
        spawn_outbox_steer_drain(std::move(app), stored.session_id);
    } else {
        spawn_outbox_drain(std::move(app), stored.session_id);
    }
    SubmitResult result;
    result.entries = model::runtime::visible_entries(stored.entries);
    // The receipt names the ids of the entry as stored. An answer that did not come from a stored
    // submission takes them from the request instead.
    result.receipt = {stored.entry.queue_id, stored.entry.operation_id};
    return result;
}

} // namespace

// Only the entries are carried over. The command's outcome has no place in a submit result and is
// dropped.
SubmitResult submit_result_from_command_result(const Request& request,
                                               model::records::WorkspaceChatOutboxCommandResult result) {
    SubmitResult submitted;
    submitted.entries = std::move(result.entries);
    submitted.receipt = {request.queue_id, request.operation_id};
    return submitted;
}

platform::async::Task<Result<SubmitResult>> submit(std::shared_ptr<platform::shell::AppHandle> app, Request request,
                                                   std::optional<SessionMessageSubmission> message) {
    if (auto valid = validation::validate_outbox_submit_request(request); !valid) co_return Err(std::move(valid).error());
    // Computed from the request as received, before preparation can add anything, so a client that
    // repeats the same request gets the same digest. That digest is both compared and handed on
    // for storing.
    auto fingerprint = operation_identity::request_fingerprint(request);
    if (!fingerprint) co_return Err(std::move(fingerprint).error());
    auto settings = storage::persistence::settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto matched = co_await operation_identity::recorded_identity_matches(*settings, request, *fingerprint);
    // An error here includes an operation id reused for different content. False means that no
    // fingerprint is recorded yet, true that this is a repeat.
    if (!matched) co_return Err(std::move(matched).error());
    if (*matched) {
        auto converged = co_await operation_identity::converged_submit_result(app, request);
        if (!converged) co_return Err(std::move(converged).error());
        // An empty answer means that the recorded operation still sits in the outbox without being
        // held for the user. It then goes through preparation again with the same ids and
        // fingerprint.
        if (*converged) co_return submit_result_from_command_result(request, std::move(**converged));
    }
    auto prepared = co_await preparation::prepare_and_store_submission(request, std::move(message), app,
                                                                        std::move(*settings), std::move(*fingerprint));
    if (!prepared) co_return Err(std::move(prepared).error());
    // Preparation can end with a finished result instead of a stored entry, and then there is
    // nothing to wake a lane for.
    if (auto* complete = std::get_if<model::records::WorkspaceChatOutboxCommandResult>(&*prepared)) {
        co_return submit_result_from_command_result(request, std::move(*complete));
    }
    co_return stored_result(std::get<preparation::StoredSubmission>(std::move(*prepared)), std::move(app));
}

platform::async::Task<Result<SubmitResult>> submit_outbox_request(std::shared_ptr<platform::shell::AppHandle> app,
                                                                  Request request) {
    auto submitted = co_await submit(std::move(app), std::move(request), std::nullopt);
    co_return submitted;
}

// The presence of the message marks the submission as a session message, with or without a hold
// reason. Neither origin nor reason enters the fingerprint, so a repeat is recognised by the
// request alone.
platform::async::Task<Result<SubmitResult>> submit_session_message(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   Request request,
                                                                   session_messages::SessionMessageOrigin origin,
                                                                   std::optional<std::string> hold_reason) {
    std::optional<SessionMessageSubmission> message;
    message.emplace(SessionMessageSubmission{std::move(origin), std::move(hold_reason)});
    auto submitted = co_await submit(std::move(app), std::move(request), std::move(message));
    co_return submitted;
}

} // namespace tovalo::chat::outbox::service::commands::submit::flow
