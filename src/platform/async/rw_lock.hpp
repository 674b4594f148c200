// A fair asynchronous reader-writer lock that guards no data, only the order of
// tasks. Readers share it, a writer holds it alone, and waiters are served
// strictly in arrival order: a reader that arrives while a writer waits queues
// behind that writer. A hold owns a strong reference to the lock, so it may be
// moved into a blocking job and keeps the lock alive until it is released.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

namespace tovalo::platform::async {

class RwLock;

// A shared or exclusive hold of a RwLock, released when destroyed or reset();
// movable, not copyable.
class RwLockHold {
public:
    RwLockHold() = default;
    RwLockHold(RwLockHold&&) noexcept;
    RwLockHold& operator=(RwLockHold&&) noexcept;
    ~RwLockHold();
    void reset();
    bool exclusive() const { return exclusive_; }
    explicit operator bool() const { return lock_ != nullptr; }

private:
    friend class RwLock;
    RwLockHold(std::shared_ptr<RwLock> lock, bool exclusive) : lock_(std::move(lock)), exclusive_(exclusive) {}
    std::shared_ptr<RwLock> lock_;
    bool exclusive_ = false;
};

class RwLock : public std::enable_shared_from_this<RwLock> {
public:
    // Always owned by a shared_ptr: holds and waiters keep it alive.
    static std::shared_ptr<RwLock> create();
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // A waiter cancelled while queued leaves the queue without taking anything
    // (and lets those behind it go when it was holding them back).
    Task<RwLockHold> lock_shared();
    Task<RwLockHold> lock_exclusive();
    // At most `bound` on the runtime clock; when it passes, the waiter leaves
    // the queue as a cancelled one does.
    Task<std::expected<RwLockHold, Elapsed>> lock_shared_for(Duration bound);
    Task<std::expected<RwLockHold, Elapsed>> lock_exclusive_for(Duration bound);
    std::optional<RwLockHold> try_lock_shared();
    std::optional<RwLockHold> try_lock_exclusive();

    // Current readers, whether a writer holds it, and queued waiters.
    std::size_t readers() const;
    bool write_locked() const;
    std::size_t waiting() const;

private:
    friend class RwLockHold;
    struct State;
    RwLock();
    Task<RwLockHold> acquire(bool exclusive);
    std::optional<RwLockHold> try_acquire(bool exclusive);
    void release(bool exclusive);
    std::unique_ptr<State> state_;
};

} // namespace tovalo::platform::async
