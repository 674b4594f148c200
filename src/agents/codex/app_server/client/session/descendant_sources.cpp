/*
 * Counts child announcements from the moment they are offered until the observer has handled them,
 * keeps the first failure and wakes waiters when the count is lowered. One mutex guards the
 * failure and the waiter list; the count is atomic and is raised without that lock.
 */
#include "agents/codex/app_server/client/session/descendant_sources.hpp"

namespace tovalo::agents::codex::app_server::client::session::descendant_sources {

void DescendantSourceTracker::enqueue(platform::async::Sender<ThreadStarted>& sender, ThreadStarted started) {
    // Counted before sending: otherwise the observer could finish first, its lowering at 0 would
    // do nothing, and the late raise would leave 1 for good.
    in_flight_.fetch_add(1);
    auto sent = sender.try_send(std::move(started));
    if (sent) return;
    using TrySendError = platform::async::Sender<ThreadStarted>::TrySendError;
    record_failure(sent.error() == TrySendError::Full
                       ? "Codex child source persistence queue is full; exact JSONL identity was not committed"
                       : "Codex child source observer stopped before its exact JSONL path was committed");
    lower_and_wake();
}

void DescendantSourceTracker::complete_one() { lower_and_wake(); }

void DescendantSourceTracker::lower_and_wake() {
    std::vector<platform::async::OneshotSender<std::monostate>> waiters;
    {
        std::lock_guard lock(mutex_);
        // Never below zero, whatever a confused caller reports.
        std::size_t current = in_flight_.load();
        while (current > 0 && !in_flight_.compare_exchange_weak(current, current - 1)) {
        }
        waiters.swap(waiters_);
    }
    // Sent outside the lock, so a woken waiter can call back into the tracker without blocking on
    // it.
    for (auto& waiter : waiters) waiter.send(std::monostate{});
}

void DescendantSourceTracker::record_failure(std::string text) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(text);
}

std::optional<AppError> DescendantSourceTracker::failure() const {
    std::lock_guard lock(mutex_);
    if (!failure_) return std::nullopt;
    return AppError::application_error(*failure_);
}

// Take the receiver before reading in_flight(), or a drop between the two goes unnoticed. A raise
// does not fire it.
platform::async::OneshotReceiver<std::monostate> DescendantSourceTracker::next_change() {
    auto [sender, receiver] = platform::async::oneshot<std::monostate>();
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(sender));
    return std::move(receiver);
}

} // namespace tovalo::agents::codex::app_server::client::session::descendant_sources
