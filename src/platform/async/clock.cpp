#include "platform/async/clock.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <thread>
#include <vector>

namespace tovalo::platform::async {

std::shared_ptr<SystemClock> SystemClock::shared() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

struct ManualClock::State {
    mutable std::mutex mutex;
    WallTime wall;
    // Far from the epoch so that "now minus a long bound" stays meaningful.
    MonoTime mono{std::chrono::hours{24 * 365}};
    std::map<std::uint64_t, Listener> listeners;
    std::uint64_t next_listener = 1;

    // Threads blocked in wait_until: their condition variable and the mutex
    // their `lock` holds.
    struct SyncWaiter {
        std::condition_variable* cv;
        std::mutex* mutex;
        std::uint64_t id;
#ifdef TOVALO_TEST_SEAMS
        std::uint64_t looked_at = 0; // the `moves` it last went back to waiting at
#endif
    };
    std::list<SyncWaiter> sync_waiters;
    std::uint64_t next_waiter = 1;
#ifdef TOVALO_TEST_SEAMS
    std::uint64_t moves = 1;
#endif
};

ManualClock::ManualClock(WallTime wall_start) : state_(std::make_shared<State>()) {
    state_->wall = wall_start;
}

Clock::WallTime ManualClock::wall_now() const {
    std::lock_guard g(state_->mutex);
    return state_->wall;
}

Clock::MonoTime ManualClock::monotonic_now() const {
    std::lock_guard g(state_->mutex);
    return state_->mono;
}

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                             const std::function<bool()>& ready) {
    auto& s = *state_;
    std::list<State::SyncWaiter>::iterator me;
    {
        std::lock_guard g(s.mutex);
        me = s.sync_waiters.insert(s.sync_waiters.end(), {&cv, lock.mutex(), s.next_waiter++});
    }
    struct Unregister {
        State& s;
        std::list<State::SyncWaiter>::iterator me;
        ~Unregister() {
            std::lock_guard g(s.mutex);
            s.sync_waiters.erase(me);
        }
    } unregister{s, me};

    for (;;) {
        if (ready()) return true;
        {
            std::lock_guard g(s.mutex);
            if (s.mono >= deadline) break;
#ifdef TOVALO_TEST_SEAMS
            me->looked_at = s.moves;
#endif
        }
        // advance() notifies only while it can take our mutex, i.e. once we are
        // inside wait(): a time update between the check above and here is not lost.
        cv.wait(lock);
    }
    return ready();
}

std::uint64_t ManualClock::on_advance(Listener listener) {
    std::lock_guard g(state_->mutex);
    const auto id = state_->next_listener++;
    state_->listeners.emplace(id, std::move(listener));
    return id;
}

void ManualClock::remove_listener(std::uint64_t id) {
    std::lock_guard g(state_->mutex);
    state_->listeners.erase(id);
}

void ManualClock::advance(std::chrono::steady_clock::duration d) {
    auto& s = *state_;
    std::vector<Listener> listeners;
    {
        std::unique_lock g(s.mutex);
        s.mono += d;
        s.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
#ifdef TOVALO_TEST_SEAMS
        ++s.moves;
#endif
        for (auto& [id, l] : s.listeners) listeners.push_back(l);

        // Wake every synchronous waiter. A waiter holds its own mutex except while
        // blocked in cv.wait(), so notifying while holding that mutex guarantees
        // the waiter either sees the new time or receives the notification. Only
        // try_lock here: waiters take our mutex while holding theirs.
        std::vector<std::uint64_t> pending;
        for (auto& w : s.sync_waiters) pending.push_back(w.id);
        while (!pending.empty()) {
            std::vector<std::uint64_t> still;
            for (auto& w : s.sync_waiters) {
                if (std::find(pending.begin(), pending.end(), w.id) == pending.end()) continue;
                if (w.mutex->try_lock()) {
                    w.cv->notify_all();
                    w.mutex->unlock();
                } else {
                    still.push_back(w.id);
                }
            }
            pending = std::move(still);
            if (!pending.empty()) {
                g.unlock();
                std::this_thread::yield();
                g.lock();
            }
        }
    }
    for (auto& l : listeners) l();
}

#ifdef TOVALO_TEST_SEAMS
std::size_t ManualClock::sync_waiters_caught_up_for_tests() const {
    std::lock_guard g(state_->mutex);
    return static_cast<std::size_t>(std::ranges::count_if(
        state_->sync_waiters, [&](const State::SyncWaiter& w) { return w.looked_at == state_->moves; }));
}
#endif

void ManualClock::set_wall(WallTime t) {
    std::vector<Listener> listeners;
    {
        std::lock_guard g(state_->mutex);
        state_->wall = t;
        for (auto& [id, l] : state_->listeners) listeners.push_back(l);
    }
    for (auto& l : listeners) l();
}

} // namespace tovalo::platform::async
