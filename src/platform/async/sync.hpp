// Asynchronous locks: a FIFO mutex whose guard may be held across awaits, and a
// counting semaphore with RAII permits. Waiters are served in arrival order; a
// waiter cancelled while queued leaves the queue without taking anything.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

namespace tovalo::platform::async {

class AsyncMutex;

// Holds an AsyncMutex until destroyed or reset(); movable, not copyable.
class AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    AsyncMutexGuard(AsyncMutexGuard&&) noexcept;
    AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept;
    ~AsyncMutexGuard();
    void reset();
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class AsyncMutex;
    struct State;
    explicit AsyncMutexGuard(std::shared_ptr<void> state) : state_(std::move(state)) {}
    std::shared_ptr<void> state_;
};

class AsyncMutex {
public:
    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<AsyncMutexGuard> lock();
    std::optional<AsyncMutexGuard> try_lock();
    // Waits at most `bound` on the runtime clock.
    Task<std::expected<AsyncMutexGuard, Elapsed>> lock_for(Duration bound);

private:
    friend class AsyncMutexGuard;
    std::shared_ptr<void> state_;
};

class Semaphore;

// One or more permits of a Semaphore, returned when destroyed.
class Permit {
public:
    Permit() = default;
    Permit(Permit&&) noexcept;
    Permit& operator=(Permit&&) noexcept;
    ~Permit();
    void release();
    std::size_t count() const { return count_; }
    explicit operator bool() const { return count_ != 0; }

private:
    friend class Semaphore;
    Permit(std::shared_ptr<void> state, std::size_t count) : state_(std::move(state)), count_(count) {}
    std::shared_ptr<void> state_;
    std::size_t count_ = 0;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // nullopt once the semaphore is closed.
    Task<std::optional<Permit>> acquire(std::size_t n = 1);
    // Waits at most `bound` on the runtime clock, in the same arrival order;
    // a waiter whose bound passes leaves the queue without taking anything.
    // Permits that reach a caller cancelled meanwhile go back at once.
    Task<std::expected<std::optional<Permit>, Elapsed>> acquire_for(Duration bound, std::size_t n = 1);
    std::optional<Permit> try_acquire(std::size_t n = 1);
    std::size_t available() const;
    void add_permits(std::size_t n);
    // Wakes every waiter with nullopt; later acquires fail at once.
    void close();

private:
    std::shared_ptr<void> state_;
};

#ifdef TOVALO_TEST_SEAMS
// How many tasks are parked now on an AsyncMutex or an RwLock of this process:
// a test that holds a lock sees the task it started wait for it, where waiting
// a while could only show that the task had not finished yet.
std::size_t tasks_parked_on_locks_for_tests();
// How many tasks wait now for a change of a watch channel of this process.
std::size_t tasks_parked_on_watches_for_tests();
// How many tasks wait now on a channel of this process: a receive (of a
// one-shot, bounded or broadcast channel, or a select over channels), a send
// into a full channel, a reservation, or a wait for the receiver to close.
std::size_t tasks_parked_on_channels_for_tests();
#endif

} // namespace tovalo::platform::async
