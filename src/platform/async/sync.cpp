/*
 * Implements a FIFO lock and a counting semaphore as thin objects over shared state that guards,
 * permits and pending waits also hold, so it outlives the lock object for as long as one of them
 * needs it. Acquiring either takes at once or parks a waiter in the state's queue. Releasing takes
 * the next waiter off the queue under the std::mutex and completes it after unlocking with a guard
 * or permit it already owns, so no newcomer can get in between. The rest is gauges through which
 * tests count parked tasks.
 */
#include "platform/async/sync.hpp"

#include "platform/async/detail/waiters.hpp"
#include "platform/async/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace tovalo::platform::async {

namespace {

struct MutexState {
#ifdef TOVALO_TEST_SEAMS
    MutexState() { waiting.count_parked_in_for_tests(detail::lock_waiters_gauge_for_tests()); }
#endif
    std::mutex mutex;
    // Stays true while the lock passes from one holder to the next waiter.
    bool locked = false;
    detail::WaitQueue<detail::Waiter<AsyncMutexGuard, std::monostate>> waiting;
};

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
    using W = detail::Waiter<std::optional<Permit>, std::size_t>;
    std::mutex mutex;
    std::size_t available = 0;
    bool closed = false;
    detail::WaitQueue<W> waiting;

    // Under the lock: strictly in arrival order, takes permits for the waiters at
    // the head of the queue; a large request at the head holds back smaller ones.
    std::vector<std::pair<W::Ptr, std::size_t>> serve() {
        std::vector<std::pair<W::Ptr, std::size_t>> out;
        while (!waiting.empty() && waiting.front().extra <= available) {
            const auto n = waiting.front().extra;
            available -= n;
            out.emplace_back(waiting.pop(), n);
        }
        return out;
    }
};

// The cast is unchecked: it holds because AsyncMutex stores only a MutexState behind the void
// pointer.
std::shared_ptr<MutexState> mutex_state(const std::shared_ptr<void>& p) { return std::static_pointer_cast<MutexState>(p); }
std::shared_ptr<SemaphoreState> sem_state(const std::shared_ptr<void>& p) {
    return std::static_pointer_cast<SemaphoreState>(p);
}

} // namespace

#ifdef TOVALO_TEST_SEAMS
std::atomic<std::ptrdiff_t>& detail::lock_waiters_gauge_for_tests() {
    static std::atomic<std::ptrdiff_t> gauge{0};
    return gauge;
}

std::size_t tasks_parked_on_locks_for_tests() {
    // The gauge is signed, so a negative reading is clamped to 0 before the cast, which would
    // otherwise turn it into a huge count.
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, detail::lock_waiters_gauge_for_tests().load()));
}

std::atomic<std::ptrdiff_t>& detail::watch_waiters_gauge_for_tests() {
    static std::atomic<std::ptrdiff_t> gauge{0};
    return gauge;
}

std::size_t tasks_parked_on_watches_for_tests() {
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, detail::watch_waiters_gauge_for_tests().load()));
}

std::atomic<std::ptrdiff_t>& detail::channel_waiters_gauge_for_tests() {
    static std::atomic<std::ptrdiff_t> gauge{0};
    return gauge;
}

std::size_t tasks_parked_on_channels_for_tests() {
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, detail::channel_waiters_gauge_for_tests().load()));
}
#endif

// ---- AsyncMutex ---------------------------------------------------------------

AsyncMutexGuard::AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
    // Without this check a self-move would release the lock and leave the guard empty.
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutexGuard::~AsyncMutexGuard() { reset(); }

void AsyncMutexGuard::reset() {
    if (!state_) return;
    auto s = mutex_state(state_);
    // Emptied first, so a second reset() does nothing; `s` keeps the state, and the mutex locked
    // below, alive.
    state_.reset();
    std::unique_lock lock(s->mutex);
    if (auto next = s->waiting.pop()) {
        // Completing must happen unlocked: a guard dropped during it would re-enter reset() and
        // lock this same mutex.
        lock.unlock();
        next->complete({}, AsyncMutexGuard(s));
    } else {
        s->locked = false;
    }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<MutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

// Not a coroutine itself: `state_` is read at the call, and the returned task works on the shared
// state.
Task<AsyncMutexGuard> AsyncMutex::lock() {
    auto s = mutex_state(state_);
    return detail::park<AsyncMutexGuard, std::monostate>(
        s, &MutexState::waiting, std::monostate{},
        [weak = std::weak_ptr<MutexState>(s)](MutexState& m, std::monostate&) -> std::optional<AsyncMutexGuard> {
            if (m.locked) return std::nullopt;
            m.locked = true;
            return AsyncMutexGuard(weak.lock());
        });
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    auto s = mutex_state(state_);
    std::lock_guard g(s->mutex);
    // No look at the queue is needed: `locked` is cleared only when nobody waits, so it is true
    // whenever a waiter is queued.
    if (s->locked) return std::nullopt;
    s->locked = true;
    return AsyncMutexGuard(s);
}

// A coroutine that starts lazily, so the AsyncMutex must still exist when the task first runs.
Task<std::expected<AsyncMutexGuard, Elapsed>> AsyncMutex::lock_for(Duration bound) {
    auto acquire = lock(); // holds the state, not `this`
    co_return co_await timeout(bound, std::move(acquire));
}

// ---- Semaphore ----------------------------------------------------------------

Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
    auto s = sem_state(state_);
    const auto n = std::exchange(count_, 0);
    state_.reset();
    // Covers default-constructed, moved-from and already released permits, and those for 0.
    if (!s || n == 0) return;
    std::unique_lock lock(s->mutex);
    s->available += n;
    auto served = s->serve();
    lock.unlock();
    for (auto& [w, k] : served) w->complete({}, Permit(s, k));
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<SemaphoreState>()) {
    sem_state(state_)->available = permits;
}

Semaphore::~Semaphore() = default;

Task<std::optional<Permit>> Semaphore::acquire(std::size_t n) {
    auto s = sem_state(state_);
    using V = std::optional<Permit>;
    return detail::park<V, std::size_t>(
        s, &SemaphoreState::waiting, n,
        [](SemaphoreState& st, std::size_t& wanted) -> std::optional<V> {
            // An engaged result holding an empty optional ends the wait with "closed"; the plain
            // nullopt below means park instead.
            if (st.closed) return V{};
            // A non-empty queue makes even a request that would fit wait, or small requests could
            // keep overtaking a large one at the head.
            if (!st.waiting.empty() || st.available < wanted) return std::nullopt;
            st.available -= wanted;
            return V{Permit(st.shared_from_this(), wanted)};
        },
        // A cancelled waiter at the head may have held back the ones behind it.
        [](SemaphoreState& st, std::unique_lock<std::mutex>& lock) {
            // With 2 available and 3, 1, 1 queued, cancelling the 3 lets both others go now; no
            // release might come to wake them otherwise.
            auto served = st.serve();
            lock.unlock();
            for (auto& [w, k] : served) w->complete({}, Permit(st.shared_from_this(), k));
        });
}

Task<std::expected<std::optional<Permit>, Elapsed>> Semaphore::acquire_for(Duration bound, std::size_t n) {
    auto waiting = acquire(n); // holds the state, not `this`
    co_return co_await timeout(bound, std::move(waiting));
}

std::optional<Permit> Semaphore::try_acquire(std::size_t n) {
    auto s = sem_state(state_);
    std::lock_guard g(s->mutex);
    if (s->closed || !s->waiting.empty() || s->available < n) return std::nullopt;
    s->available -= n;
    return Permit(s, n);
}

std::size_t Semaphore::available() const {
    auto s = sem_state(state_);
    std::lock_guard g(s->mutex);
    // Only a snapshot, and it can be above 0 while tasks wait, when the head wants more than is
    // left.
    return s->available;
}

void Semaphore::add_permits(std::size_t n) {
    auto s = sem_state(state_);
    std::unique_lock lock(s->mutex);
    s->available += n;
    auto served = s->serve();
    lock.unlock();
    for (auto& [w, k] : served) w->complete({}, Permit(s, k));
}

void Semaphore::close() {
    auto s = sem_state(state_);
    std::unique_lock lock(s->mutex);
    s->closed = true;
    // The flag is set and the queue emptied under one lock, so a later acquire sees `closed` and
    // does not queue. Permits already handed out stay valid and still add to `available` on
    // release.
    auto waiting = s->waiting.take_all();
    lock.unlock();
    for (auto& w : waiting) w->complete({}, std::nullopt);
}

} // namespace tovalo::platform::async
