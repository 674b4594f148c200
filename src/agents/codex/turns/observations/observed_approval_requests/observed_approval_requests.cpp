/*
 * Runs an approval observer as a background task and settles what it leaves behind. The task takes
 * broadcast events one at a time, drops those outside its scope or thread tree, lets a primary
 * observer go first where told to, and hands the rest to the matching step. The handle keeps the
 * stop sender, the task and the primary claim, and shares the state of pending requests with the
 * task. A registry for the whole process counts primary observers per thread and wakes the
 * observers that wait for them.
 */
#include "agents/codex/turns/observations/observed_approval_requests/observed_approval_requests.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/turns/observations/live_rows.hpp"
#include "agents/codex/turns/observations/observed_approval_requests/matching_approval_event.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

namespace tovalo::agents::codex::turns::observations::observed_approval_requests {

namespace {

using app_server::CodexAppServerClient;

// The live primary observers per thread, and the counter that wakes the
// non-primary observers waiting for them to go. The counter is bumped under
// the same lock, so its changes follow the registry's order.
struct PrimaryApprovalObservers {
    std::mutex mutex;
    // A thread without primary observers has no entry: two claims on 'A' take its count to 1 and
    // then 2, the first drop brings it back to 1, the second erases it.
    std::unordered_map<std::string, std::size_t> counts;
    platform::async::WatchSender<std::uint64_t> changes = platform::async::watch_channel<std::uint64_t>(0).first;

    // Call with the mutex held. Reading and sending are two steps, and two unlocked bumps from 5
    // could both send 6.
    void bump() { changes.send(changes.borrow() + 1); }
};

PrimaryApprovalObservers& primary_approval_observers() {
    // Lives as long as the program: observers may end during exit.
    static auto* observers = new PrimaryApprovalObservers;
    return *observers;
}

ChatApprovalRequest approval_event_request(const ChatApprovalEvent& event) {
    if (auto* requested = std::get_if<ChatApprovalEvent::Requested>(&event.value)) return requested->request;
    return std::get<ChatApprovalEvent::Resolved>(event.value).request;
}

enum class PrimaryWait { Handle, Stopped };

// Holds the event while a primary observer of the thread is registered.
platform::async::Task<PrimaryWait> wait_for_primary_approval_observer(const std::string& thread_id,
                                                                      stop_race::StopSignal& stop) {
    // One counter serves all threads, so a wake-up proves nothing about this one. While 'A' is
    // awaited with count 1, a claim on 'B' ends the wait, the count of 'A' is still 1, and the
    // loop waits again.
    for (;;) {
        // Subscribed before the look: a change between the look and the wait
        // still ends the wait.
        auto changes = subscribe_primary_approval_observer_changes();
        if (primary_approval_observer_count(thread_id) == 0) co_return PrimaryWait::Handle;
        auto changed = co_await stop_race::counter_or_stop_change(std::move(changes), stop);
        if (changed && changed->stop) co_return PrimaryWait::Stopped;
    }
}

// The parameters are taken by value because the spawned task outlives the call that starts it. The
// next event is read only once the current one is finished, so a long wait for a primary, a root
// or a claim can let the broadcast run ahead, hence the lag case below.
platform::async::Task<void> observe_approval_requests(ObservedApprovalContext context,
                                                      platform::async::BroadcastReceiver<ChatApprovalEvent> approvals,
                                                      platform::async::WatchReceiver<bool> stop_receiver) {
    stop_race::StopSignal stop(std::move(stop_receiver));
    stop_race::BroadcastEvents<ChatApprovalEvent> events(std::move(approvals));
    matching_approval_event::RootCache roots;
    const ObservedApprovalCleanup& cleanup = context.cleanup;
    for (;;) {
        auto next = co_await stop_race::next_event_or_stop(events, stop);
        if (auto* changed = std::get_if<stop_race::StopChanged>(&next)) {
            if (changed->stop) co_return;
            continue;
        }
        auto& received = std::get<1>(next);
        if (!received) {
            if (auto* lagged = std::get_if<platform::async::Lagged>(&received.error())) {
                LOG_WARN(kObservedApprovalRequestsLogTarget, "Skipped {} unrouted Codex approval events", lagged->missed);
                continue;
            }
            // An error other than lag ends the task. Requests already in the state stay there
            // until the handle's stop or destructor expires them.
            co_return;
        }
        ChatApprovalEvent event = std::move(*received);
        const ChatApprovalRequest request = approval_event_request(event);
        // Checked before the waits, so a foreign thread's event costs neither a root lookup nor a
        // hold behind the primary. Passing it is not enough: the root is still compared below.
        if (context.scope_thread_id && *context.scope_thread_id != request.thread_id) continue;
        // The wait is for a primary of the observed thread, not of the request's. The event is
        // still handled afterwards; if the primary claimed the request meanwhile, the claim made
        // here does not succeed.
        if (context.waits_for_primary &&
            co_await wait_for_primary_approval_observer(cleanup.thread_id, stop) == PrimaryWait::Stopped) {
            co_return;
        }
        auto root = co_await matching_approval_event::resolve_root_thread_id(cleanup.client, request.thread_id, roots, stop);
        if (!root) {
            // An empty root stands for a failed lookup as well as for a changed signal, and the
            // signal tells them apart. A failure costs this event alone.
            if (stop.stopped()) co_return;
            continue;
        }
        if (*root != cleanup.thread_id) continue;
        if (co_await matching_approval_event::handle_matching_approval_event(context, std::move(event), stop) ==
            matching_approval_event::MatchingEventOutcome::Stop) {
            co_return;
        }
    }
}

} // namespace

std::vector<ChatApprovalRequest> ObservedApprovalCleanup::expire_pending_requests() const {
    std::vector<ChatApprovalRequest> taken;
    for (auto& entry : state->close_and_take_pending_requests()) {
        // An empty decision marks the row as expired. With three entries of which two were shown,
        // two rows are queued and three requests are returned to be declined. The copy into the
        // event must precede the move below.
        if (entry.presented) queue_live_approval_event({ChatApprovalEvent::Resolved{entry.request, std::nullopt}});
        taken.push_back(std::move(entry.request));
    }
    return taken;
}

void ObservedApprovalCleanup::queue_live_approval_event(ChatApprovalEvent event) const {
    const auto& request = std::holds_alternative<ChatApprovalEvent::Requested>(event.value)
                              ? std::get<ChatApprovalEvent::Requested>(event.value).request
                              : std::get<ChatApprovalEvent::Resolved>(event.value).request;
    const bool own_thread = request.thread_id == thread_id;
    // With observed thread 'A' and canonical id 'C', a request on 'A' gets a row for 'C', and one
    // on child 'B' a row for 'B'. Without a canonical id the row of 'A' carries no thread.
    std::optional<std::string> row_thread = own_thread ? canonical_thread_id : std::optional<std::string>(request.thread_id);
    live_rows::queue_approval_row(app, live_rows::ObservedApprovalRow{session_id, run_id, std::move(row_thread),
                                                                      std::move(event), own_thread});
}

void ObservedApprovalCleanup::present_claimed_request(const ChatApprovalRequest& request) const {
    queue_live_approval_event({ChatApprovalEvent::Requested{request}});
}

void ObservedApprovalCleanup::present_resolution(const state::ObservedPendingApproval& removed,
                                                 const ChatApprovalRequest& resolved,
                                                 std::optional<ChatApprovalDecision> decision) const {
    if (!removed.presented) return;
    queue_live_approval_event({ChatApprovalEvent::Resolved{resolved, decision}});
}

PrimaryApprovalObserverClaim::PrimaryApprovalObserverClaim(std::string thread_id) : thread_id_(std::move(thread_id)) {
    auto& observers = primary_approval_observers();
    std::lock_guard lock(observers.mutex);
    ++observers.counts[*thread_id_];
    observers.bump();
}

// Moving an optional leaves the source engaged, so without the exchange the destructor of the
// moved-from claim would still take part in the count.
PrimaryApprovalObserverClaim::PrimaryApprovalObserverClaim(PrimaryApprovalObserverClaim&& other) noexcept
    : thread_id_(std::exchange(other.thread_id_, std::nullopt)) {}

PrimaryApprovalObserverClaim::~PrimaryApprovalObserverClaim() {
    if (!thread_id_) return;
    auto& observers = primary_approval_observers();
    std::lock_guard lock(observers.mutex);
    auto it = observers.counts.find(*thread_id_);
    if (it == observers.counts.end()) return;
    if (it->second < 2) {
        observers.counts.erase(it);
    } else {
        --it->second;
    }
    // Sent under the lock after the count has changed, so an observer woken by it reads the new
    // count.
    observers.bump();
}

std::size_t primary_approval_observer_count(const std::string& thread_id) {
    auto& observers = primary_approval_observers();
    std::lock_guard lock(observers.mutex);
    auto it = observers.counts.find(thread_id);
    return it == observers.counts.end() ? 0 : it->second;
}

platform::async::WatchReceiver<std::uint64_t> subscribe_primary_approval_observer_changes() {
    auto& observers = primary_approval_observers();
    std::lock_guard lock(observers.mutex);
    return observers.changes.subscribe();
}

ObservedApprovalRequests ObservedApprovalRequests::start(std::shared_ptr<CodexAppServerClient> client,
                                                         std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::string session_id, std::string run_id,
                                                         std::string thread_id,
                                                         std::optional<std::string> canonical_thread_id) {
    // A statement of its own, because the next call moves the client away and the order in which
    // arguments are evaluated is not fixed.
    auto approvals = client->shared().publishers.approval_events.subscribe();
    return start_with_scope(std::move(client), std::move(approvals), std::move(app), std::move(session_id),
                            std::move(run_id), std::move(thread_id), std::move(canonical_thread_id), std::nullopt, true);
}

ObservedApprovalRequests ObservedApprovalRequests::start_with_scope(
    std::shared_ptr<CodexAppServerClient> client, platform::async::BroadcastReceiver<ChatApprovalEvent> approvals,
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string run_id, std::string thread_id,
    std::optional<std::string> canonical_thread_id, std::optional<std::string> scope_thread_id, bool primary) {
    auto [stop_sender, stop_receiver] = platform::async::watch_channel<bool>(false);
    ObservedApprovalCleanup cleanup{std::move(session_id),
                                    std::move(run_id),
                                    std::move(thread_id),
                                    std::move(canonical_thread_id),
                                    std::move(client),
                                    std::move(app),
                                    std::make_shared<state::ObservedApprovalState>()};
    // Copies the cleanup, so task and handle share one state. A primary must not wait for
    // primaries: its own claim would hold it back.
    ObservedApprovalContext context{cleanup, std::move(scope_thread_id), !primary};
    std::optional<PrimaryApprovalObserverClaim> claim;
    // Registered before the task starts, so that a non-primary observer of
    // the thread already stands back for the first event.
    if (primary) claim.emplace(cleanup.thread_id);
    auto task = platform::async::spawn_with_handle(
        observe_approval_requests(std::move(context), std::move(approvals), std::move(stop_receiver)));
    return ObservedApprovalRequests(Parts{std::move(cleanup), std::move(claim), std::move(stop_sender), std::move(task)});
}

ObservedApprovalRequests::ObservedApprovalRequests(Parts parts)
    : cleanup_(std::move(parts.cleanup)),
      primary_claim_(std::move(parts.primary_claim)),
      stop_(std::move(parts.stop)),
      task_(std::move(parts.task)) {}

// The source is marked as ended, so its destructor returns before it reaches the state pointer
// that the move has left null.
ObservedApprovalRequests::ObservedApprovalRequests(ObservedApprovalRequests&& other) noexcept
    : cleanup_(std::move(other.cleanup_)),
      primary_claim_(std::move(other.primary_claim_)),
      stop_(std::move(other.stop_)),
      task_(std::move(other.task_)),
      ended_(std::exchange(other.ended_, true)) {}

// A destructor cannot wait, so the primary claim is released with the members, possibly before the
// task has ended or the declines are answered. Use `stop` where that order matters.
ObservedApprovalRequests::~ObservedApprovalRequests() {
    if (ended_) return;
    if (stop_ && !stop_->is_closed()) stop_->send(true);
    // The task is left to end at its next wait; only the pending requests
    // are settled here.
    auto pending = cleanup_.expire_pending_requests();
    if (!pending.empty()) platform::async::spawn(decline_observed_approvals(cleanup_.client, std::move(pending)));
}

platform::async::Task<void> ObservedApprovalRequests::stop() {
    // Everything moves into the frame before the first wait: the handle is
    // spent, and its drop does nothing.
    if (ended_) co_return;
    // Set before the first wait, so that a second stop or the destructor finds nothing left to do.
    ended_ = true;
    Parts parts{std::move(cleanup_), std::move(primary_claim_), std::move(stop_), std::move(task_)};
    co_await stop_parts(std::move(parts));
}

platform::async::Task<void> ObservedApprovalRequests::stop_parts(Parts parts) {
    if (parts.stop && !parts.stop->is_closed()) parts.stop->send(true);
    if (parts.task) {
        // An abnormal end of the task changes nothing here.
        auto ended = co_await parts.task.join();
        (void)ended;
    }
    // After the join the task can stage nothing more, so what is taken here is the final set.
    auto pending = parts.cleanup.expire_pending_requests();
    if (!pending.empty()) co_await decline_observed_approvals(parts.cleanup.client, std::move(pending));
    // Only now may a non-primary observer of the thread take over.
    parts.primary_claim.reset();
}

platform::async::Task<void> decline_observed_approvals(std::shared_ptr<CodexAppServerClient> client,
                                                       std::vector<ChatApprovalRequest> requests) {
    if (requests.empty()) co_return;
    const std::size_t count = requests.size();
    auto declined = co_await client->decline_observed_approvals(std::move(requests));
    // A failed decline is logged and not reported back, so callers go on to remove the entry or
    // release the claim.
    if (!declined) {
        LOG_WARN(kObservedApprovalRequestsLogTarget,
                 "Failed to decline {} observed Codex approval request(s) during observer cleanup: {}", count,
                 declined.error().to_string());
    }
}

} // namespace tovalo::agents::codex::turns::observations::observed_approval_requests
