/*
 * Decides whether a submit repeats an earlier operation and, if so, what to answer without sending
 * the message twice. request_fingerprint reduces the request to a digest, and
 * recorded_identity_matches compares it with the one stored for the operation id. On a match,
 * converged_submit_result looks for the operation in order of finality: committed, accepted by the
 * agent, still in the outbox, gone. It returns the visible entries where the repeat is settled, or
 * an empty optional where the submission should go on. The two hold helpers share the error texts
 * by which a held operation is recognised.
 */
#include "chat/outbox/service/commands/submit/operation_identity.hpp"

#include "chat/operation_ledger/aliases.hpp"
#include "chat/outbox/model/fingerprint_writer.hpp"
#include "chat/outbox/model/persisted.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/drain/services.hpp"
#include "chat/outbox/service/ledger/commit_authority.hpp"
#include "chat/outbox/service/ledger/live_owner.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::chat::outbox::service::commands::submit::operation_identity {

namespace {

namespace persistence = storage::persistence;
using model::records::WorkspaceChatOutboxSource;
using model::records::WorkspaceChatOutboxStatus;
using model::records::WorkspaceChatOutboxSubmitIntent;

// The thread counts only for the Queue source, and a blank id counts as none: " t1 " is written as
// "t1" and "  " as null. For another source, a changed thread id leaves the digest as it was.
std::optional<std::string> fingerprint_thread_id(const Request& request) {
    if (request.source != WorkspaceChatOutboxSource::Queue || !request.thread_id) return std::nullopt;
    const auto trimmed = utils::text::trim(*request.thread_id);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

platform::async::Task<Result<CommandResult>> visible_result(std::shared_ptr<platform::shell::AppHandle> app,
                                                            std::string session_id) {
    auto entries = co_await persistence::ensure_session_loaded(std::move(app), std::move(session_id));
    if (!entries) co_return Err(std::move(entries).error());
    co_return complete(*entries);
}

} // namespace

// A plain function: a lambda for the blocking pool written in a coroutine's
// body frees its captures twice under g++ 12.
platform::async::Task<Result<std::optional<std::string>>> load_recorded_fingerprint(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string base_session_id, std::string operation_id) {
    return platform::async::spawn_blocking([settings = std::move(settings), base = std::move(base_session_id),
                                            operation_id = std::move(operation_id)] {
        return settings->load_workspace_chat_outbox_operation_fingerprint(base, operation_id);
    });
}

// The digest is compared with stored ones, so every key, its position and each normalisation below
// is part of a lasting format. A change to one of them makes an honest repeat of an older
// operation look like changed content.
Result<std::string> request_fingerprint(const Request& request) {
    std::optional<tovalo::runtime::SessionChatSettingsPair> expected;
    if (request.expected_chat_settings) {
        // The canonical form is written, not the settings as sent. Settings that have no such form
        // are refused as a validation error before anything is digested.
        auto pair = request.expected_chat_settings->canonical_pair();
        if (!pair) return Err(AppError::validation_error(std::move(pair).error()));
        expected = std::move(*pair);
    }
    model::FingerprintWriter writer;
    writer.begin_object();
    // Part of the digest itself: with another number, digests recorded before no longer match, and
    // repeats of those operations end in the conflict error.
    writer.key("version").integer(3);
    writer.key("sessionId").string(request.session_id);
    // Only the outer blanks of the queue id are ignored: "q1 " and "q1" are the same operation,
    // while user texts "hi " and "hi" are different ones.
    writer.key("queueId").string(utils::text::trim(request.queue_id));
    writer.key("userText").string(request.user_text);
    // A blank prompt stands for the user text. With user text "hi", the prompts "", "  " and "hi"
    // all give the same digest.
    if (utils::text::trim(request.prompt_text).empty()) {
        writer.key("promptText").string(request.user_text);
    } else {
        writer.key("promptText").string(request.prompt_text);
    }
    writer.key("attachments").begin_array();
    // Attachments are written in request order, so the same files in another order count as
    // changed content.
    for (const auto& attachment : request.attachments) model::persisted::write_fingerprint_attachment(writer, attachment);
    writer.end_array();
    writer.key("threadId").nullable_string(fingerprint_thread_id(request));
    writer.key("speedMode").string(model::records::wire_name(request.speed_mode));
    writer.key("accessMode");
    if (request.access_mode) {
        writer.string(model::records::wire_name(*request.access_mode));
    } else {
        // An absent mode is written as null under its key, which keeps it distinct from every
        // named mode.
        writer.null();
    }
    writer.key("expectedSelection");
    if (expected) {
        writer.begin_object();
        writer.key("model").string(expected->model);
        writer.key("reasoningEffort").string(expected->reasoning_effort);
        writer.end_object();
    } else {
        writer.null();
    }
    // Just this one distinction of the intent is recorded. Repeating an operation with a different
    // intent is still the same operation unless ReplaceLatest is on one side.
    writer.key("rollbackBeforeSend").boolean(request.intent == WorkspaceChatOutboxSubmitIntent::ReplaceLatest);
    writer.key("source").string(model::records::wire_name(request.source));
    // A client must repeat the original creation time. A fresh timestamp on a retry changes the
    // digest and turns the retry into a conflict.
    writer.key("createdAt").integer(request.created_at);
    writer.end_object();
    return writer.digest();
}

platform::async::Task<Result<bool>> recorded_identity_matches(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                              Request request, std::string fingerprint) {
    // The record is kept under the base session, while the digest contains the full session id.
    // Reusing an operation id from another session with the same base is therefore a conflict, not
    // a repeat.
    std::string base(utils::sessions::base_session_id(request.session_id));
    auto recorded = co_await load_recorded_fingerprint(std::move(settings), std::move(base), request.operation_id);
    if (!recorded) co_return Err(std::move(recorded).error());
    if (!*recorded) co_return false;
    if (**recorded != fingerprint) {
        co_return Err(AppError::conflict("A changed queued message requires a new operationId."));
    }
    co_return true;
}

// Turns each sending entry of the operation into a held one. The error text is more than a
// message: holds_operation_for_user recognises the hold by it. Entries of the operation in another
// status stay unchanged.
std::vector<Entry> block_dead_accepted_operation(std::vector<Entry> entries, const Request& request) {
    const auto now = model::runtime::now_epoch_ms();
    for (auto& entry : entries) {
        if (entry.operation_id != request.operation_id || entry.status != WorkspaceChatOutboxStatus::Sending) continue;
        entry.status = WorkspaceChatOutboxStatus::Queued;
        entry.auto_drain = false;
        entry.error = std::string(kDeadOperationError);
        entry.updated_at = now;
    }
    return entries;
}

// The texts are compared exactly, so rewording either constant makes holds already stored under
// the old text unrecognisable. An entry held for another reason, such as a failed interruption,
// does not count, and its repeat goes on to preparation.
bool holds_operation_for_user(const std::vector<Entry>& entries, std::string_view operation_id) {
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.operation_id == operation_id && entry.status == WorkspaceChatOutboxStatus::Queued &&
               !entry.auto_drain && entry.error &&
               (*entry.error == ledger::kUnconfirmedDeliveryError || *entry.error == kDeadOperationError);
    });
}

// Sets only the entries and leaves the outcome at its default.
CommandResult complete(const std::vector<Entry>& entries) {
    CommandResult result;
    result.entries = model::runtime::visible_entries(entries);
    return result;
}

platform::async::Task<Result<std::optional<CommandResult>>> converged_submit_result(
    std::shared_ptr<platform::shell::AppHandle> app, Request request) {
    const std::string session_id = request.session_id;
    const std::string operation_id = request.operation_id;
    auto settings = persistence::settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // The committed result is asked for first because it is final. Checking the outbox first could
    // take a leftover entry of a finished operation for one that still has to be sent.
    auto confirmation = co_await operation_ledger::aliases::confirm_sent_operation_for_scope_async(
        std::move(*settings), session_id, operation_id);
    if (!confirmation) co_return Err(AppError::internal_error(std::move(confirmation).error()));
    // A confirmation that carries no result settles nothing, so the search continues with the
    // accepted state.
    if (*confirmation && (*confirmation)->result) {
        LOG_INFO(kLogTarget, "Converging duplicate outbox submit '{}' for session '{}' to its committed result",
                 operation_id, session_id);
        // An entry of the committed operation may still lie in one of the scope's outboxes. It is
        // removed before the list is read, so the answer does not show it as waiting.
        auto removed = co_await scope::remove_committed_operation_from_outbox_scope(app, session_id, operation_id);
        if (!removed) co_return Err(std::move(removed).error());
        auto visible = co_await visible_result(app, session_id);
        if (!visible) co_return Err(std::move(visible).error());
        co_return std::optional<CommandResult>(std::move(*visible));
    }

    auto accepted = co_await drain::accepted_operation_result_for_session_scope(app, session_id, operation_id);
    if (!accepted) co_return Err(std::move(accepted).error());
    if (*accepted) {
        // The live owner decides only which line is logged: both cases answer with the visible
        // list and leave the entry alone.
        if (ledger::accepted_result_has_live_owner(session_id, **accepted)) {
            LOG_INFO(kLogTarget, "Converging duplicate outbox submit '{}' for session '{}' to its accepted live result",
                     operation_id, session_id);
            auto visible = co_await visible_result(app, session_id);
            if (!visible) co_return Err(std::move(visible).error());
            co_return std::optional<CommandResult>(std::move(*visible));
        }
        // The agent accepted it and nobody owns it now: only the agent's
        // saved history can tell what became of it, and the outbox's load and
        // drain ask it. A repeat stores nothing: neither a hold that would
        // strand a delivered message, nor a fresh copy that would send it twice.
        LOG_INFO(kLogTarget, "Converging duplicate outbox submit '{}' for session '{}' to its unsettled accepted entry",
                 operation_id, session_id);
        auto visible = co_await visible_result(app, session_id);
        if (!visible) co_return Err(std::move(visible).error());
        co_return std::optional<CommandResult>(std::move(*visible));
    }

    // The search covers the whole scope, while the hold is looked for in this session's own list.
    auto contained = co_await scope::outbox_scope_contains_operation(app, session_id, operation_id);
    if (!contained) co_return Err(std::move(contained).error());
    if (*contained) {
        auto entries = co_await persistence::ensure_session_loaded(app, session_id);
        if (!entries) co_return Err(std::move(entries).error());
        // A held operation waits for the user's decision, so a repeat only shows it and does not
        // release or replace it.
        if (holds_operation_for_user(*entries, operation_id)) co_return std::optional<CommandResult>(complete(*entries));
        co_return std::optional<CommandResult>{};
    }
    // submit gets here only after a matching fingerprint, so the operation was recorded once and
    // its entry has since left the outbox. If the user removed it and the client then retries
    // after a lost answer, the retry gets the current list and the message does not come back.
    auto visible = co_await visible_result(app, session_id);
    if (!visible) co_return Err(std::move(visible).error());
    co_return std::optional<CommandResult>(std::move(*visible));
}

} // namespace tovalo::chat::outbox::service::commands::submit::operation_identity
