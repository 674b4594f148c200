#include "platform/async/rw_lock.hpp"

#include "platform/async/detail/waiters.hpp"
#include "platform/async/runtime.hpp"

#include <utility>
#include <vector>

namespace tovalo::platform::async {

struct RwLock::State {
    // A waiter's extra data: whether it wants the lock alone.
    using W = detail::Waiter<RwLockHold, bool>;
    using Grants = std::vector<std::pair<W::Ptr, bool>>;

    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    detail::WaitQueue<W> waiting;
    RwLock* self = nullptr;

    bool fits(bool exclusive) const { return exclusive ? (!writer && readers == 0) : !writer; }
    void take(bool exclusive) {
        if (exclusive) writer = true;
        else ++readers;
    }
    // Under the lock: strictly in arrival order, admits the waiters at the head
    // while they fit; a writer at the head holds back every reader behind it.
    Grants serve() {
        Grants out;
        while (!waiting.empty() && fits(waiting.front().extra)) {
            const bool exclusive = waiting.front().extra;
            take(exclusive);
            out.emplace_back(waiting.pop(), exclusive);
            if (exclusive) break;
        }
        return out;
    }
    // Outside the lock.
    void hand_out(Grants grants) {
        auto lock = self->shared_from_this();
        for (auto& [w, exclusive] : grants) w->complete({}, RwLockHold(lock, exclusive));
    }
};

RwLockHold::RwLockHold(RwLockHold&& other) noexcept
    : lock_(std::move(other.lock_)), exclusive_(std::exchange(other.exclusive_, false)) {}

RwLockHold& RwLockHold::operator=(RwLockHold&& other) noexcept {
    if (this != &other) {
        reset();
        lock_ = std::move(other.lock_);
        exclusive_ = std::exchange(other.exclusive_, false);
    }
    return *this;
}

RwLockHold::~RwLockHold() { reset(); }

void RwLockHold::reset() {
    auto lock = std::move(lock_);
    lock_.reset();
    if (lock) lock->release(exclusive_);
}

RwLock::RwLock() : state_(std::make_unique<State>()) {
    state_->self = this;
#ifdef TOVALO_TEST_SEAMS
    state_->waiting.count_parked_in_for_tests(detail::lock_waiters_gauge_for_tests());
#endif
}
RwLock::~RwLock() = default;

std::shared_ptr<RwLock> RwLock::create() { return std::shared_ptr<RwLock>(new RwLock()); }

void RwLock::release(bool exclusive) {
    std::unique_lock lock(state_->mutex);
    if (exclusive) state_->writer = false;
    else --state_->readers;
    auto grants = state_->serve();
    lock.unlock();
    state_->hand_out(std::move(grants));
}

Task<RwLockHold> RwLock::lock_shared() { return acquire(false); }
Task<RwLockHold> RwLock::lock_exclusive() { return acquire(true); }

Task<RwLockHold> RwLock::acquire(bool exclusive) {
    // Aliasing: the waiter's reference to the state keeps the whole lock alive.
    return detail::park<RwLockHold, bool>(
        std::shared_ptr<State>(shared_from_this(), state_.get()), &State::waiting, exclusive,
        [](State& st, bool& wants_exclusive) -> std::optional<RwLockHold> {
            if (!st.waiting.empty() || !st.fits(wants_exclusive)) return std::nullopt;
            st.take(wants_exclusive);
            return RwLockHold(st.self->shared_from_this(), wants_exclusive);
        },
        // A cancelled writer at the head may have held back the readers behind it.
        [](State& st, std::unique_lock<std::mutex>& lock) {
            auto grants = st.serve();
            lock.unlock();
            st.hand_out(std::move(grants));
        });
}

// A free lock is taken at once, without arming a timer for a wait that
// cannot happen (a test's manual clock would count it as a sleeper).
Task<std::expected<RwLockHold, Elapsed>> RwLock::lock_shared_for(Duration bound) {
    if (auto hold = try_acquire(false)) co_return std::move(*hold);
    auto acquire_task = acquire(false); // holds the lock's state, not `this`
    co_return co_await timeout(bound, std::move(acquire_task));
}

Task<std::expected<RwLockHold, Elapsed>> RwLock::lock_exclusive_for(Duration bound) {
    if (auto hold = try_acquire(true)) co_return std::move(*hold);
    auto acquire_task = acquire(true);
    co_return co_await timeout(bound, std::move(acquire_task));
}

std::optional<RwLockHold> RwLock::try_lock_shared() { return try_acquire(false); }
std::optional<RwLockHold> RwLock::try_lock_exclusive() { return try_acquire(true); }

std::optional<RwLockHold> RwLock::try_acquire(bool exclusive) {
    std::lock_guard g(state_->mutex);
    if (!state_->waiting.empty() || !state_->fits(exclusive)) return std::nullopt;
    state_->take(exclusive);
    return RwLockHold(shared_from_this(), exclusive);
}

std::size_t RwLock::readers() const {
    std::lock_guard g(state_->mutex);
    return state_->readers;
}

bool RwLock::write_locked() const {
    std::lock_guard g(state_->mutex);
    return state_->writer;
}

std::size_t RwLock::waiting() const {
    std::lock_guard g(state_->mutex);
    return state_->waiting.size();
}

} // namespace tovalo::platform::async
