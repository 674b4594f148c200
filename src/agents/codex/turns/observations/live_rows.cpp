/*
 * Forwards observed approval rows and communication entries to the live emission of the chat runs.
 * Approval rows go out in detached tasks, so the caller neither waits nor learns the outcome,
 * while communication entries are emitted within the awaited task. In the test build both paths
 * first look for a store set by a scope object and, if there is one, append to it and emit
 * nothing.
 */
#include "agents/codex/turns/observations/live_rows.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "chat/send/live/approval_emission.hpp"
#include "chat/send/live/live_events/emission.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::codex::turns::observations::live_rows {

namespace {

#ifdef TOVALO_TEST_SEAMS
std::mutex g_observation_rows_mutex;
// Null while no scope is active, and then rows are emitted as usual. Sharing the pointer keeps the
// store alive for a writer that fetched it just before the scope ended.
std::shared_ptr<ScopedObservationRowsForTests::Kept> g_observation_rows;

std::shared_ptr<ScopedObservationRowsForTests::Kept> observation_rows_for_tests() {
    std::lock_guard lock(g_observation_rows_mutex);
    return g_observation_rows;
}
#endif

// The row is taken by value, so it lives in the coroutine's frame after the queueing call has
// returned.
platform::async::Task<void> emit_approval_row(std::shared_ptr<platform::shell::AppHandle> app, ObservedApprovalRow row) {
    // A row of the run's own thread goes the run's plain way (with its run
    // status); a child thread's row carries only itself.
    co_await chat::send::live::approval_emission::emit_live_approval_event_with_status(
        std::move(app), std::move(row.session_id), std::move(row.run_id), std::move(row.thread_id),
        std::move(row.event), row.own_thread);
}

} // namespace

void queue_approval_row(std::shared_ptr<platform::shell::AppHandle> app, ObservedApprovalRow row) {
#ifdef TOVALO_TEST_SEAMS
    if (auto kept = observation_rows_for_tests()) {
        std::lock_guard lock(kept->mutex);
        kept->approvals.push_back(std::move(row));
        return;
    }
#endif
    platform::async::spawn(emit_approval_row(std::move(app), std::move(row)));
}

platform::async::Task<void> emit_communication_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                       ObservedCommunicationEntries entries) {
#ifdef TOVALO_TEST_SEAMS
    // The global lock is already released here; only the store's own mutex is held while
    // appending, and nothing is awaited under it.
    if (auto kept = observation_rows_for_tests()) {
        std::lock_guard lock(kept->mutex);
        kept->communications.push_back(std::move(entries));
        co_return;
    }
#endif
    std::optional<std::string> project_directory;
    // Must run before the ids are moved away below. Without access data for the run, the entries
    // still go out, just with no project directory.
    if (auto access = chat::runs::registry::active_chat_run_access(entries.session_id, entries.run_id)) {
        project_directory = std::move(access->project_directory);
    }
    co_await chat::send::live::live_events::emission::emit_live_activity_entries(
        std::move(app), std::move(entries.session_id), std::move(entries.run_id), std::move(entries.thread_id),
        std::move(entries.canonical_thread_id), std::move(project_directory), std::move(entries.entries));
}

#ifdef TOVALO_TEST_SEAMS
ScopedObservationRowsForTests::ScopedObservationRowsForTests() : kept_(std::make_shared<Kept>()) {
    std::lock_guard lock(g_observation_rows_mutex);
    g_observation_rows = kept_;
}

ScopedObservationRowsForTests::~ScopedObservationRowsForTests() {
    std::lock_guard lock(g_observation_rows_mutex);
    // If a later scope has replaced this one's store, that store stays in place.
    if (g_observation_rows == kept_) g_observation_rows.reset();
}

std::vector<ObservedApprovalRow> ScopedObservationRowsForTests::approval_rows() const {
    // Returns a copy made under the lock, so tests can inspect it while rows still arrive.
    std::lock_guard lock(kept_->mutex);
    return kept_->approvals;
}

std::vector<ObservedCommunicationEntries> ScopedObservationRowsForTests::communications() const {
    std::lock_guard lock(kept_->mutex);
    return kept_->communications;
}
#endif

} // namespace tovalo::agents::codex::turns::observations::live_rows
