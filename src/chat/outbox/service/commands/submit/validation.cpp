/*
 * Decides whether a submission is well formed, whether it repeats a queued operation or changes
 * it, and which chat settings it is sent with. The entry found by existing_entry_for_submit is the
 * input of the payload check and of the selection resolver, and both treat it as a repeat only
 * when its operation id equals the request's. The resolver does not compare a stored snapshot with
 * the request's expectation, so a mismatch surfaces only in the payload check. Nothing here keeps
 * state.
 */
#include "chat/outbox/service/commands/submit/validation.hpp"

#include "utils/text/unicode.hpp"

#include <algorithm>

namespace tovalo::chat::outbox::service::commands::submit::validation {

namespace {

using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxSource;
using model::records::WorkspaceChatOutboxSubmitIntent;

// Whitespace counts as missing, so an id of "  " fails the same checks as an empty one.
bool blank(std::string_view text) { return utils::text::trim(text).empty(); }

AppError invalid(std::string_view text) { return AppError::invalid_argument(std::string(text)); }
AppError changed_message() { return AppError::conflict(std::string(kChangedMessage)); }

// The request's concrete expectation; none when it carries none.
Result<std::optional<tovalo::runtime::SessionChatSettingsPair>> expected_pair(const Request& request) {
    // Three outcomes leave this function: an empty optional for no expectation, an error for one
    // that is malformed or not concrete, and otherwise a filled pair. A caller that has already
    // seen expected_chat_settings set may therefore dereference a successful result.
    if (!request.expected_chat_settings) return std::optional<tovalo::runtime::SessionChatSettingsPair>{};
    auto pair = request.expected_chat_settings->canonical_pair();
    if (!pair) return Err(AppError::validation_error(std::move(pair).error()));
    if (!*pair) return Err(invalid(kConcreteExpectation));
    return std::move(*pair);
}

} // namespace

Result<void> validate_outbox_submit_request(const Request& request) {
    if (blank(request.queue_id) || blank(request.operation_id)) {
        return Err(invalid("Chat outbox submissions require queueId and operationId."));
    }
    if (blank(request.session_id)) return Err(invalid("Chat outbox submissions require sessionId."));
    // Any one of the three is enough: an attachment with blank text passes, as does a prompt text
    // without user text.
    if (blank(request.user_text) && blank(request.prompt_text) && request.attachments.empty()) {
        return Err(invalid("Chat outbox submissions require text or attachments."));
    }
    if (request.intent == WorkspaceChatOutboxSubmitIntent::Enqueue &&
        request.send_mode != WorkspaceChatOutboxSendMode::Queue) {
        return Err(invalid("enqueue requires queue delivery."));
    }
    if (request.intent == WorkspaceChatOutboxSubmitIntent::ReplaceLatest &&
        request.send_mode != WorkspaceChatOutboxSendMode::InterruptRunning) {
        return Err(invalid("replace-latest requires interrupt-running delivery."));
    }
    if (request.send_mode == WorkspaceChatOutboxSendMode::SteerRunning &&
        (!request.expected_active_run_id || blank(*request.expected_active_run_id))) {
        return Err(invalid("steer-running requires expectedActiveRunId."));
    }
    // Mere presence is refused here, even of a blank id. Together with the check above, a request
    // that passes carries an expected run id exactly when it steers, and that id is not blank.
    if (request.send_mode != WorkspaceChatOutboxSendMode::SteerRunning && request.expected_active_run_id) {
        return Err(invalid("expectedActiveRunId is only valid with steer-running."));
    }
    return {};
}

// Ids are compared as given, without trimming. With q1/op1 queued, a request q2/op1 is a conflict,
// q2/op2 finds nothing, and q1/op2 returns the q1 entry although its operation differs. The result
// is a copy, so changing it leaves the list alone.
Result<std::optional<Entry>> existing_entry_for_submit(const std::vector<Entry>& entries, const Request& request) {
    const auto candidate = std::find_if(entries.begin(), entries.end(),
                                        [&](const Entry& entry) { return entry.queue_id == request.queue_id; });
    const auto same_operation = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.operation_id == request.operation_id;
    });
    if (same_operation != entries.end() && same_operation->queue_id != request.queue_id) {
        return Err(AppError::conflict("operationId already belongs to a different queued message"));
    }
    if (candidate == entries.end()) return std::optional<Entry>{};
    return std::optional<Entry>(*candidate);
}

std::optional<std::string> request_thread_id(const Request& request) {
    if (request.source == WorkspaceChatOutboxSource::Composer || !request.thread_id) return std::nullopt;
    const auto trimmed = utils::text::trim(*request.thread_id);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// No entry, or one under another operation id, passes at once, because a new operation id is how a
// queued message is changed.
Result<void> validate_existing_operation_payload(const std::optional<Entry>& existing, const Request& request) {
    if (!existing || existing->operation_id != request.operation_id) return {};
    // The run is checked before the payload so that a changed target gets its own conflict
    // message. It is not part of the comparison below.
    TRY(validate_operation_target_transition(existing->expected_active_run_id, request.expected_active_run_id));
    // The thread id is compared in the form request_thread_id gives it, so " t1 " from a
    // queue-source request matches a stored "t1". The intent is compared through
    // rollback_before_send, which must be true exactly for ReplaceLatest. The creation time counts
    // too: a repeat has to send the original one.
    const bool same = existing->user_text == request.user_text && existing->prompt_text == request.prompt_text &&
                      existing->attachments == request.attachments &&
                      existing->thread_id == request_thread_id(request) &&
                      existing->speed_mode == request.speed_mode && existing->access_mode == request.access_mode &&
                      existing->rollback_before_send ==
                          (request.intent == WorkspaceChatOutboxSubmitIntent::ReplaceLatest) &&
                      existing->source == request.source && existing->created_at == request.created_at;
    if (!same) return Err(changed_message());
    // A repeat that states no expectation is accepted whatever snapshot the entry holds. One that
    // states an expectation needs a stored snapshot equal to it.
    if (!request.expected_chat_settings) return {};
    const auto pair = TRY(expected_pair(request));
    if (!existing->selection_snapshot || *existing->selection_snapshot != *pair) return Err(changed_message());
    return {};
}

// With "r1" recorded, " r1 " passes, while "r2", a blank or an absent id is a conflict: dropping
// the target counts as changing it.
Result<void> validate_operation_target_transition(const std::optional<std::string>& existing,
                                                  const std::optional<std::string>& requested) {
    if (!existing || blank(*existing)) return {};
    if (requested && !blank(*requested) && utils::text::trim(*requested) == utils::text::trim(*existing)) return {};
    return Err(AppError::conflict(
        "An existing chat operation cannot target a different active run. Use a new operationId."));
}

Result<tovalo::runtime::SessionChatSettingsPair> resolve_submission_selection_snapshot(
    const std::optional<Entry>& existing, const Request& request,
    const tovalo::runtime::SessionChatSettingsPair& session_pair) {
    // The stored snapshot comes first so that a repeated operation keeps its selection even after
    // the session's settings have moved on. Under a new operation id the old snapshot is ignored.
    if (existing && existing->operation_id == request.operation_id && existing->selection_snapshot) {
        return *existing->selection_snapshot;
    }
    if (!request.expected_chat_settings) return session_pair;
    auto pair = TRY(expected_pair(request));
    return std::move(*pair);
}

} // namespace tovalo::chat::outbox::service::commands::submit::validation
