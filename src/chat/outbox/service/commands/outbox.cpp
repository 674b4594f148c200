/*
 * Loads, reorders and trims a session's stored queue and asks for the drains that may now find
 * something to send. The two changing commands hand the persistence layer a function from list to
 * list and answer with the list it returns, and they ask for both lanes only after the write
 * succeeded. Loading can wake the normal lane alone, under conditions of its own. Removal makes
 * its decision inside the change, so it reports a sending entry through a flag shared with the
 * command.
 */
#include "chat/outbox/service/commands/outbox.hpp"

#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/active_run_scope.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/service/drain/passes.hpp"
#include "chat/outbox/service/drain/services.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "platform/async/runtime.hpp"

#include <atomic>
#include <utility>

namespace tovalo::chat::outbox::service::commands {

namespace {

namespace persistence = storage::persistence;
using model::records::WorkspaceChatOutboxOutcome;
using model::records::WorkspaceChatOutboxStatus;

CommandResult result_of(persistence::Entries entries, WorkspaceChatOutboxOutcome outcome) {
    CommandResult result;
    result.entries = std::move(entries);
    result.outcome = outcome;
    return result;
}

// Built here, not in the coroutine's body: g++ 12 frees the captures of a
// lambda written there twice.
persistence::EntriesChange reorder_change(std::vector<std::string> ordered_queue_ids) {
    return [ordered = std::move(ordered_queue_ids)](persistence::Entries entries) {
        // The order is applied to the entries present when the change runs, not to the list the
        // client saw, so entries queued in between are part of the input too.
        return model::runtime::reorder_entries_by_order(entries, ordered);
    };
}

// The change can only return a list, so the flag carries the second answer out. Shared ownership
// keeps it valid for the change and the waiting command alike, and the atomic covers a change that
// runs on another thread.
persistence::EntriesChange removal_change(std::string queue_id, std::shared_ptr<std::atomic<bool>> sending_matched) {
    return [queue_id = std::move(queue_id), sending_matched](persistence::Entries entries) {
        auto removed = remove_queued_entries_with_queue_id(std::move(entries), queue_id);
        sending_matched->store(removed.sending_matched);
        return std::move(removed.entries);
    };
}

// After a change the new head may be an ordinary or a steering entry. Asking both lanes leaves
// that choice to them.
void spawn_both_drains(const std::shared_ptr<platform::shell::AppHandle>& app, const std::string& session_id) {
    spawn_outbox_drain(app, session_id);
    spawn_outbox_steer_drain(app, session_id);
}

} // namespace

// Survivors keep their order. With [q1 queued, q2 queued, q1 sending], removing q1 gives [q2, q1
// sending] and sets sending_matched, so one call can both drop an entry and report one that
// stayed.
RemovedEntries remove_queued_entries_with_queue_id(std::vector<model::records::WorkspaceChatOutboxEntry> entries,
                                                   std::string_view queue_id) {
    RemovedEntries out;
    for (auto& entry : entries) {
        if (entry.queue_id == queue_id) {
            // Any status but Sending is dropped here. A message already being sent cannot be taken
            // back by deleting its entry, so that entry stays and is reported.
            if (entry.status != WorkspaceChatOutboxStatus::Sending) continue;
            out.sending_matched = true;
        }
        out.entries.push_back(std::move(entry));
    }
    return out;
}

platform::async::Task<Result<CommandResult>> load_outbox(std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::string session_id) {
    auto entries = co_await drain::recovered_visible_entries(app, session_id);
    if (!entries) co_return Err(std::move(entries).error());
    auto result = result_of(std::move(*entries), WorkspaceChatOutboxOutcome::Loaded);
    // Without these tests each load would ask for a task, and a running lane would answer it with
    // one more pass. The head is looked up in result.entries because the loaded list has been
    // moved there.
    if (!storage::drain_state::is_session_draining(session_id) &&
        resolve_outbox_active_run_scope(session_id).kind == OutboxActiveRunScope::Kind::Free &&
        drain::queued_head(result.entries) != nullptr) {
        spawn_outbox_drain(std::move(app), session_id);
    }
    co_return result;
}

platform::async::Task<Result<CommandResult>> reorder_outbox_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    std::string session_id,
                                                                    std::vector<std::string> ordered_queue_ids) {
    if (ordered_queue_ids.empty()) {
        co_return Err(AppError::invalid_argument("Chat outbox reorder requires orderedQueueIds."));
    }
    auto stored = co_await persistence::mutate_session_entries_by(app, session_id, false,
                                                                  reorder_change(std::move(ordered_queue_ids)));
    if (!stored) co_return Err(std::move(stored).error());
    spawn_both_drains(app, session_id);
    co_return result_of(std::move(*stored), WorkspaceChatOutboxOutcome::Updated);
}

platform::async::Task<Result<CommandResult>> remove_outbox_entry(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 std::string session_id, std::string queue_id) {
    auto sending_matched = std::make_shared<std::atomic<bool>>(false);
    auto stored = co_await persistence::mutate_session_entries_by(app, session_id, true,
                                                                  removal_change(std::move(queue_id), sending_matched));
    if (!stored) co_return Err(std::move(stored).error());
    // Removing a held-up head may expose an entry that can go. The drains are asked for even when
    // the id matched nothing.
    spawn_both_drains(app, session_id);
    auto outcome = WorkspaceChatOutboxOutcome::Updated;
    // Read only after the write has finished, when the change has set the flag. An id that matches
    // no entry still counts as Updated.
    if (sending_matched->load()) outcome = WorkspaceChatOutboxOutcome::Blocked;
    co_return result_of(std::move(*stored), outcome);
}

} // namespace tovalo::chat::outbox::service::commands
