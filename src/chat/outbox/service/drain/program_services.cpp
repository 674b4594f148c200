/*
 * Connects the drain's service interface to the functions that do the work in the holds, recovery,
 * ledger, protocol and send-attempt modules. Each method hands its arguments on by move, in the
 * order its target expects, and where the target has its own result type repacks that into the
 * interface's type. Errors from a target are passed on unchanged. The class holds no state, so
 * whatever a call needs comes in through its arguments.
 */
#include "chat/outbox/service/drain/program_services.hpp"

#include "chat/outbox/service/drain/holds/holds.hpp"
#include "chat/outbox/service/drain/protocol_reconciliation/protocol_reconciliation.hpp"
#include "chat/outbox/service/drain/recovery/recovery.hpp"
#include "chat/outbox/service/drain/step.hpp"
#include "chat/outbox/service/ledger/entry_authority.hpp"
#include "chat/outbox/service/ledger/operation_results.hpp"
#include "chat/outbox/service/ledger/sent_reconciliation.hpp"
#include "chat/outbox/service/send_attempt/handling.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::chat::outbox::service::drain {

// Not a coroutine: it returns the step's own task, so the result and any error reach the caller
// without repacking.
platform::async::Task<Result<DrainStepOutcome>> ProgramOutboxDrainServices::attempt_next_entry(
    AppPtr app, std::string session_id, Entry entry, std::int64_t now, std::optional<PrevalidatedSend> prevalidated,
    bool steer_lane) {
    return attempt_next_entry_step(std::move(app), std::move(session_id), std::move(entry), now,
                                   std::move(prevalidated), steer_lane);
}

platform::async::Task<Result<Entries>> ProgramOutboxDrainServices::recovered_visible_entries(AppPtr app,
                                                                                             std::string session_id) {
    return recovery::recovered_visible_entries(std::move(app), std::move(session_id));
}

// The target takes the list first, then the app and the session. The returned entries may differ
// from those passed in, because holds can be written on the way, so a caller should go on with the
// returned list. An empty next is a success meaning that nothing can be drained, not an error.
platform::async::Task<Result<DrainableEntries>> ProgramOutboxDrainServices::next_drainable_entry(
    AppPtr app, std::string session_id, Entries entries) {
    auto next = co_await holds::next_drainable_entry(std::move(entries), std::move(app), std::move(session_id));
    if (!next) co_return Err(std::move(next).error());
    co_return DrainableEntries{std::move(next->entries), std::move(next->next)};
}

platform::async::Task<Result<ReconciledEntries>> ProgramOutboxDrainServices::reconcile_sending_entries_from_protocol(
    AppPtr app, std::string session_id, Entries entries) {
    auto reconciled = co_await protocol_reconciliation::reconcile_sending_entries_from_protocol(
        std::move(app), std::move(session_id), std::move(entries));
    if (!reconciled) co_return Err(std::move(reconciled).error());
    // The committed flag becomes the changed flag that the normal pass reads to choose between
    // Sent and Idle.
    co_return ReconciledEntries{std::move(reconciled->entries), reconciled->committed};
}

platform::async::Task<Result<SelectionPreflight>> ProgramOutboxDrainServices::preflight_exact_entry_selection(
    AppPtr app, std::string session_id, Entry entry) {
    // Copied in its own statement before the call, because session_id is moved from there and the
    // order in which arguments are evaluated is not fixed. The queue's session and the delivery
    // session are the same one here.
    auto delivery_session_id = session_id;
    auto preflight = co_await send_attempt::handling::preflight_exact_entry_selection(
        std::move(app), std::move(session_id), std::move(delivery_session_id), std::move(entry));
    co_return preflight;
}

platform::async::Task<Result<ReconciledEntries>> ProgramOutboxDrainServices::reconcile_sent_ledger_entries(
    AppPtr app, std::string session_id, Entries entries) {
    auto reconciled =
        co_await ledger::reconcile_sent_ledger_entries(std::move(entries), std::move(app), std::move(session_id));
    if (!reconciled) co_return Err(std::move(reconciled).error());
    // What the ledger reports as removed is handed on as changed, so dropping an entry that was
    // already sent counts as progress of a normal pass.
    co_return ReconciledEntries{std::move(reconciled->entries), reconciled->removed};
}

platform::async::Task<Result<bool>> ProgramOutboxDrainServices::operation_id_has_history_for_session_scope(
    AppPtr app, std::string session_id, std::string operation_id) {
    // The app pointer is dereferenced here and so must not be null. If the settings repository
    // cannot be had, the query ends with that error instead of answering false, which would read
    // as an operation id without history.
    auto settings = storage::persistence::settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto known = co_await ledger::operation_id_has_history_for_session_scope(std::move(*settings),
                                                                             std::move(session_id),
                                                                             std::move(operation_id));
    co_return known;
}

// The result has three cases: an error from the repository or the lookup, a success with an empty
// optional when there is no accepted result to return, and a success holding that result. Callers
// must test both layers before using the value.
platform::async::Task<Result<std::optional<contracts::ChatSendResult>>>
ProgramOutboxDrainServices::accepted_operation_result_for_session_scope(AppPtr app, std::string session_id,
                                                                        std::string operation_id) {
    auto settings = storage::persistence::settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto accepted = co_await ledger::accepted_operation_result_for_session_scope(
        std::move(*settings), std::move(session_id), std::move(operation_id));
    co_return accepted;
}

// The ledger's answer is used directly, with no error to unwrap, so this method returns a success
// although its type allows an error. The two id lists stay separate, sent first and review second,
// and swapping them in the initializer would exchange their meaning.
platform::async::Task<Result<CommitAuthoritySnapshot>> ProgramOutboxDrainServices::commit_authority_for_entries(
    AppPtr app, std::string session_id, Entries entries) {
    auto authority =
        co_await ledger::commit_authority_for_entries(std::move(app), std::move(session_id), std::move(entries));
    co_return CommitAuthoritySnapshot{std::move(authority.sent_operation_ids),
                                      std::move(authority.review_operation_ids)};
}

} // namespace tovalo::chat::outbox::service::drain
