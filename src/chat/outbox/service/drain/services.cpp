/*
 * Routes each drain operation to the service object registered on the application handle, or to a
 * default one made on the spot, and builds two larger calls on top. The forwarding functions share
 * one shape: look up the services, await the matching virtual method, return its answer unchanged.
 * The lookup has to come first because the handle is then moved into the call. Prevalidated sends
 * and session loads go through the same free functions, so a registered replacement takes effect
 * there too.
 */
#include "chat/outbox/service/drain/services.hpp"

#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/drain/program_services.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::chat::outbox::service::drain {

namespace {

std::shared_ptr<OutboxDrainServices> services_of(const platform::shell::AppHandle& app) {
    // The state is looked up by the interface type, so an implementation has to be registered as
    // OutboxDrainServices to be found here.
    if (auto registered = app.try_state<OutboxDrainServices>()) return registered;
    // With nothing registered, each call gets a new object, so nothing kept in its members lasts
    // from one operation to the next.
    return std::make_shared<ProgramOutboxDrainServices>();
}

} // namespace

// Defined out of line: as the first virtual function that is neither pure nor inline, it decides
// where the vtable is emitted under the Itanium C++ ABI.
OutboxDrainServices::~OutboxDrainServices() = default;

platform::async::Task<Result<bool>> operation_id_has_history_for_session_scope(AppPtr app, std::string session_id,
                                                                              std::string operation_id) {
    // The shared pointer stays in the coroutine's frame and keeps the implementation alive while
    // the awaited task is suspended, even one created just for this call.
    auto services = services_of(*app);
    auto known = co_await services->operation_id_has_history_for_session_scope(std::move(app), std::move(session_id),
                                                                               std::move(operation_id));
    co_return known;
}

platform::async::Task<Result<std::optional<contracts::ChatSendResult>>> accepted_operation_result_for_session_scope(
    AppPtr app, std::string session_id, std::string operation_id) {
    auto services = services_of(*app);
    auto accepted = co_await services->accepted_operation_result_for_session_scope(
        std::move(app), std::move(session_id), std::move(operation_id));
    co_return accepted;
}

platform::async::Task<Result<CommitAuthoritySnapshot>> commit_authority_for_entries(AppPtr app,
                                                                                    std::string session_id,
                                                                                    Entries entries) {
    auto services = services_of(*app);
    auto snapshot =
        co_await services->commit_authority_for_entries(std::move(app), std::move(session_id), std::move(entries));
    co_return snapshot;
}

platform::async::Task<Result<DrainStepOutcome>> attempt_next_entry(AppPtr app, std::string session_id, Entry entry,
                                                                   std::int64_t now,
                                                                   std::optional<PrevalidatedSend> prevalidated,
                                                                   bool steer_lane) {
    auto services = services_of(*app);
    // The start/cancel guard, if there is one, moves along inside prevalidated, so from here on
    // the step decides how long it is held.
    auto outcome = co_await services->attempt_next_entry(std::move(app), std::move(session_id), std::move(entry), now,
                                                         std::move(prevalidated), steer_lane);
    co_return outcome;
}

platform::async::Task<Result<Entries>> recovered_visible_entries(AppPtr app, std::string session_id) {
    auto services = services_of(*app);
    auto entries = co_await services->recovered_visible_entries(std::move(app), std::move(session_id));
    co_return entries;
}

platform::async::Task<Result<DrainableEntries>> next_drainable_entry(AppPtr app, std::string session_id,
                                                                     Entries entries) {
    auto services = services_of(*app);
    auto next = co_await services->next_drainable_entry(std::move(app), std::move(session_id), std::move(entries));
    co_return next;
}

platform::async::Task<Result<ReconciledEntries>> reconcile_sending_entries_from_protocol(AppPtr app,
                                                                                         std::string session_id,
                                                                                         Entries entries) {
    auto services = services_of(*app);
    // The given list is moved away; a caller goes on with the entries in the answer, which may be
    // fewer.
    auto reconciled = co_await services->reconcile_sending_entries_from_protocol(
        std::move(app), std::move(session_id), std::move(entries));
    co_return reconciled;
}

platform::async::Task<Result<ReconciledEntries>> reconcile_sent_ledger_entries(AppPtr app, std::string session_id,
                                                                               Entries entries) {
    auto services = services_of(*app);
    auto reconciled =
        co_await services->reconcile_sent_ledger_entries(std::move(app), std::move(session_id), std::move(entries));
    co_return reconciled;
}

platform::async::Task<Result<SelectionPreflight>> preflight_exact_entry_selection(AppPtr app,
                                                                                  std::string session_id,
                                                                                  Entry entry) {
    auto services = services_of(*app);
    // Two layers of failure come back: the outer one when the preflight could not run, the inner
    // one when the selection was refused. Both have to be checked before the permit is used.
    auto preflight =
        co_await services->preflight_exact_entry_selection(std::move(app), std::move(session_id), std::move(entry));
    co_return preflight;
}

platform::async::Task<Result<void>> send_prevalidated_entry(AppPtr app, std::string session_id, Entry entry,
                                                            OutboxStartCancelGuard guard,
                                                            ChatSelectionPermit permit) {
    const auto now = model::runtime::now_epoch_ms();
    // Owned from before the claim until the entry is settled, so that no
    // reconciliation takes the claimed entry for one that nobody sends.
    storage::drain_state::OutOfLaneSendGuard owner(session_id);
    std::optional<PrevalidatedSend> prevalidated;
    prevalidated.emplace(PrevalidatedSend{std::move(guard), std::move(permit)});
    // session_id is moved only now, after owner was built from it. The owner lasts until this
    // coroutine ends, so it covers a failing step as well. The false marks a send outside the
    // strict steer lane.
    auto step = co_await attempt_next_entry(std::move(app), std::move(session_id), std::move(entry), now,
                                            std::move(prevalidated), false);
    // StepContinue and StepFinished both count as success here, so success tells that the step
    // ran, not that the agent accepted the message.
    if (!step) co_return Err(std::move(step).error());
    co_return Result<void>{};
}

platform::async::Task<Result<CommandResult>> load_session_result(AppPtr app, std::string session_id,
                                                                 model::records::WorkspaceChatOutboxOutcome outcome) {
    // Not a plain read: recovery may remove, requeue or hold stored entries before the list comes
    // back.
    auto entries = co_await recovered_visible_entries(std::move(app), std::move(session_id));
    if (!entries) co_return Err(std::move(entries).error());
    CommandResult result;
    result.entries = std::move(*entries);
    // Reported as the caller passed it; it is not derived from the recovered entries.
    result.outcome = outcome;
    co_return result;
}

} // namespace tovalo::chat::outbox::service::drain
