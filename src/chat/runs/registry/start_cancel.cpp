/*
 * Keeps two process-wide tables, one of async mutexes and one of cancellation counts, both keyed
 * by base session id so that a child session meets its parent in the same entry. Each is held
 * through a movable guard whose destructor gives back what was taken. The two are independent:
 * registering a cancellation neither takes nor waits for the scope lock.
 */
#include "chat/runs/registry/start_cancel.hpp"

#include "platform/async/keyed_locks.hpp"
#include "platform/async/runtime.hpp"
#include "utils/sessions/identifiers.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace tovalo::chat::runs::registry {

namespace {

using platform::async::AsyncMutex;

// OUTBOX_START_CANCEL_BARRIERS: a base session's mutex lives while someone
// holds it or waits for it.
platform::async::KeyedLocks<std::string, AsyncMutex>& outbox_start_cancel_barriers() {
    static platform::async::KeyedLocks<std::string, AsyncMutex> barriers;
    return barriers;
}

struct CancellationIntents {
    std::mutex mutex;
    // An entry exists only while its count is at least 1.
    std::map<std::string, std::size_t, std::less<>> counts;
};

CancellationIntents& cancellation_intents() {
    static CancellationIntents intents;
    return intents;
}

} // namespace

platform::async::Task<OutboxStartCancelGuard> lock_outbox_start_cancel_scope(std::string session_id) {
    std::string base(utils::sessions::base_session_id(session_id));
    // Fetched before the wait, so this task already has its share of the mutex while it queues
    // behind a holder.
    auto mutex = outbox_start_cancel_barriers().get(base);
    auto held = co_await mutex->lock();
    co_return OutboxStartCancelGuard(std::move(base), std::move(mutex), std::move(held));
}

OutboxStartCancelGuard::~OutboxStartCancelGuard() {
    // A moved-from guard has a null mutex_ and must not release anything.
    if (!mutex_) return;
    // The lock goes while mutex_ still keeps the mutex alive, and this guard's own share goes
    // before the entry is tested for being unused.
    held_.reset();
    mutex_.reset();
    outbox_start_cancel_barriers().forget_if_unused(base_session_id_);
}

bool outbox_start_cancel_lock_registered(std::string_view session_id) {
    return outbox_start_cancel_barriers().contains(std::string(utils::sessions::base_session_id(session_id)));
}

std::size_t outbox_start_cancel_lock_users(std::string_view session_id) {
    return outbox_start_cancel_barriers().users(std::string(utils::sessions::base_session_id(session_id)));
}

std::size_t pending_outbox_run_cancellations(std::string_view session_id) {
    auto& intents = cancellation_intents();
    std::lock_guard lock(intents.mutex);
    const auto it = intents.counts.find(utils::sessions::base_session_id(session_id));
    return it == intents.counts.end() ? 0 : it->second;
}

OutboxRunCancellationIntentGuard register_outbox_run_cancellation_intent(std::string_view session_id) {
    std::string base(utils::sessions::base_session_id(session_id));
    auto& intents = cancellation_intents();
    std::lock_guard lock(intents.mutex);
    // A new entry starts at 0, so two overlapping cancellations count 1, then 2; the first to end
    // leaves 1, the second erases the entry.
    ++intents.counts[base];
    return OutboxRunCancellationIntentGuard(std::move(base));
}

// Leaves the source inactive, so a registration is counted down once however often its guard is
// moved.
OutboxRunCancellationIntentGuard::OutboxRunCancellationIntentGuard(OutboxRunCancellationIntentGuard&& other) noexcept
    : base_session_id_(std::move(other.base_session_id_)), active_(std::exchange(other.active_, false)) {}

OutboxRunCancellationIntentGuard::~OutboxRunCancellationIntentGuard() {
    if (!active_) return;
    auto& intents = cancellation_intents();
    std::lock_guard lock(intents.mutex);
    const auto it = intents.counts.find(base_session_id_);
    if (it == intents.counts.end()) return;
    if (--it->second == 0) intents.counts.erase(it);
}

} // namespace tovalo::chat::runs::registry
