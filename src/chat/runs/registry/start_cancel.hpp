// The start/cancel lock of an outbox scope: outbox sends and run
// cancellations of one base session and its child sessions take it in turn,
// so a send never starts while a cancellation of the same scope decides, and
// the other way round. Also the count of outbox run cancellations under way
// per base session, which makes the scope's active run indeterminate.
#pragma once

#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::chat::runs::registry {

// Holds the lock of one base session until destroyed; movable into another
// task, so a send started elsewhere keeps the scope locked until it ends.
class OutboxStartCancelGuard {
public:
    OutboxStartCancelGuard(OutboxStartCancelGuard&&) noexcept = default;
    OutboxStartCancelGuard& operator=(OutboxStartCancelGuard&&) = delete;
    OutboxStartCancelGuard(const OutboxStartCancelGuard&) = delete;
    OutboxStartCancelGuard& operator=(const OutboxStartCancelGuard&) = delete;
    // Releases the lock, then drops the base session's entry when no other
    // task holds or waits for it.
    ~OutboxStartCancelGuard();

    const std::string& base_session_id() const { return base_session_id_; }

private:
    friend platform::async::Task<OutboxStartCancelGuard> lock_outbox_start_cancel_scope(std::string session_id);
    OutboxStartCancelGuard(std::string base_session_id, std::shared_ptr<platform::async::AsyncMutex> mutex,
                           platform::async::AsyncMutexGuard held)
        : base_session_id_(std::move(base_session_id)), mutex_(std::move(mutex)), held_(std::move(held)) {}

    std::string base_session_id_;
    // Keeps the registry's entry alive while the lock is held; released after it.
    std::shared_ptr<platform::async::AsyncMutex> mutex_;
    platform::async::AsyncMutexGuard held_;
};

// Waits, without a limit and in arrival order, for the lock of the session's
// base session; never fails.
platform::async::Task<OutboxStartCancelGuard> lock_outbox_start_cancel_scope(std::string session_id);

// Whether the base session of `session_id` has a lock entry (held or awaited).
bool outbox_start_cancel_lock_registered(std::string_view session_id);
// How many tasks hold or wait for the lock of that base session.
std::size_t outbox_start_cancel_lock_users(std::string_view session_id);

// OUTBOX_RUN_CANCELLATION_INTENTS, keyed by base session id.
class OutboxRunCancellationIntentGuard;
// Outbox run cancellations under way for the session's base session.
std::size_t pending_outbox_run_cancellations(std::string_view session_id);
// Counts one cancellation for the session's base session until the intent ends.
OutboxRunCancellationIntentGuard register_outbox_run_cancellation_intent(std::string_view session_id);

class OutboxRunCancellationIntentGuard {
public:
    OutboxRunCancellationIntentGuard(OutboxRunCancellationIntentGuard&& other) noexcept;
    OutboxRunCancellationIntentGuard& operator=(OutboxRunCancellationIntentGuard&&) = delete;
    OutboxRunCancellationIntentGuard(const OutboxRunCancellationIntentGuard&) = delete;
    OutboxRunCancellationIntentGuard& operator=(const OutboxRunCancellationIntentGuard&) = delete;
    ~OutboxRunCancellationIntentGuard();

private:
    friend OutboxRunCancellationIntentGuard register_outbox_run_cancellation_intent(std::string_view session_id);
    explicit OutboxRunCancellationIntentGuard(std::string base_session_id) : base_session_id_(std::move(base_session_id)) {}

    std::string base_session_id_;
    bool active_ = true;
};

} // namespace tovalo::chat::runs::registry
