// Parking coroutines on a queue owned by a synchronisation object (mutex,
// semaphore, channel, manual timer). The owner's std::mutex guards its queue;
// a waiter leaves the queue exactly once: either the owner pops it and hands it
// a value, or cancellation removes it and it completes with operation_aborted
// without taking anything. Completion handlers never run inside the owner's lock:
// they are posted to the waiting coroutine's executor.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <tuple>
#include <utility>
#include <vector>

namespace tovalo::platform::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// One parked coroutine waiting for a V. `extra` is the owner's per-waiter data
// (the value a sender waits to deliver, the permits wanted, a deadline...).
template <class V, class Extra>
struct Waiter {
    using Ptr = std::shared_ptr<Waiter>;
    std::move_only_function<void(error_code, V)> fire;
    Extra extra{};
    typename std::list<Ptr>::iterator pos{};
    bool queued = false; // guarded by the owner's mutex

    // Call outside the owner's lock.
    void complete(error_code ec, V value) {
        auto f = std::move(fire);
        fire = nullptr;
        if (f) f(ec, std::move(value));
    }
};

// FIFO of waiters; every call needs the owner's mutex held.
template <class W>
class WaitQueue {
public:
    using Ptr = std::shared_ptr<W>;

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    template <class Pred>
    std::size_t count_if(Pred pred) const {
        std::size_t n = 0;
        for (const auto& item : items_) n += pred(*item) ? 1 : 0;
        return n;
    }
    W& front() { return *items_.front(); }

    void push(const Ptr& w) {
        w->pos = items_.insert(items_.end(), w);
        w->queued = true;
        count_parked(1);
    }
    bool remove(W& w) {
        if (!w.queued) return false;
        items_.erase(w.pos);
        w.queued = false;
        count_parked(-1);
        return true;
    }
    Ptr pop() {
        if (items_.empty()) return nullptr;
        Ptr w = std::move(items_.front());
        items_.pop_front();
        w->queued = false;
        count_parked(-1);
        return w;
    }
    std::vector<Ptr> take_all() {
        std::vector<Ptr> out;
        while (auto w = pop()) out.push_back(std::move(w));
        return out;
    }
    template <class Pred>
    std::vector<Ptr> take_if(Pred pred) {
        std::vector<Ptr> out;
        for (auto it = items_.begin(); it != items_.end();) {
            if (pred(**it)) {
                (*it)->queued = false;
                count_parked(-1);
                out.push_back(std::move(*it));
                it = items_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

#ifdef TOVALO_TEST_SEAMS
    // A queue that names a gauge keeps it at the number of its waiters, so that a
    // test can see a task parked on a lock or a channel instead of waiting a
    // while for it.
    void count_parked_in_for_tests(std::atomic<std::ptrdiff_t>& gauge) { gauge_ = &gauge; }
#endif

private:
    void count_parked([[maybe_unused]] std::ptrdiff_t n) {
#ifdef TOVALO_TEST_SEAMS
        if (gauge_) gauge_->fetch_add(n);
#endif
    }

    std::list<Ptr> items_;
#ifdef TOVALO_TEST_SEAMS
    std::atomic<std::ptrdiff_t>* gauge_ = nullptr;
#endif
};

#ifdef TOVALO_TEST_SEAMS
// The waiters parked on the process's locks (AsyncMutex, RwLock).
std::atomic<std::ptrdiff_t>& lock_waiters_gauge_for_tests();
// The waiters parked on a change of the process's watch channels.
std::atomic<std::ptrdiff_t>& watch_waiters_gauge_for_tests();
// The waiters parked on the process's one-shot, bounded and broadcast
// channels, on either side; a select waits on a one-shot channel.
std::atomic<std::ptrdiff_t>& channel_waiters_gauge_for_tests();
#endif

// Marks a hand-over of a handler to an executor in progress on this thread.
// The handler may run on its own runtime, end the coroutine and let that
// runtime be destroyed before post() has returned here: the executor copies
// still held (ours and Asio's) then release a strand into a service that is
// gone. A runtime being destroyed waits for the hand-overs under way
// (wait_for_hand_overs); any hand-over whose handler it ran began before that.
class HandOver {
public:
    HandOver() noexcept;
    ~HandOver();
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

private:
    unsigned slot_;
};

// Returns once every hand-over begun before the call has ended.
void wait_for_hand_overs();

// Wraps an Asio completion handler so that calling it posts the handler to its
// associated executor (the coroutine's), never running it in the caller's stack.
template <class V, class Handler>
std::move_only_function<void(error_code, V)> make_fire(Handler&& handler) {
    return [h = std::forward<Handler>(handler)](error_code ec, V value) mutable {
        HandOver in_progress; // declared first: it ends after the executor copy below
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), ec, value = std::move(value)]() mutable {
            std::move(h)(ec, std::move(value));
        });
    };
}

// Work that try_now() leaves for after the owner's lock is released (waking
// another waiter, for instance).
using Later = std::vector<std::move_only_function<void()>>;

struct NoRemovalHook {
    template <class Owner>
    void operator()(Owner&, std::unique_lock<std::mutex>&) const {}
};

// Suspends the awaiting coroutine until the owner completes it with a V.
//
// `try_now(owner, extra&)` or `try_now(owner, extra&, Later&)` runs under
// owner->mutex: returning a V completes the wait at once (after running what it
// put in Later); returning nullopt queues a waiter carrying `extra` on
// owner->*queue. When the coroutine is cancelled while queued, the waiter is
// removed, `on_removed(owner, lock)` runs with the lock held (it may unlock, e.g.
// to hand freed capacity to the next waiter) and the coroutine resumes with
// operation_aborted, which the awaitable raises as an exception.
template <class V, class Extra, class Owner, class TryNow, class OnRemoved = NoRemovalHook>
asio::awaitable<V> park(std::shared_ptr<Owner> owner, WaitQueue<Waiter<V, Extra>> Owner::*queue,
                        Extra extra, TryNow try_now, OnRemoved on_removed = {}) {
    using W = Waiter<V, Extra>;
    auto init = [owner = std::move(owner), queue, extra = std::move(extra), try_now = std::move(try_now),
                 on_removed = std::move(on_removed)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(owner->mutex);
        Later later;
        std::optional<V> ready;
        if constexpr (std::is_invocable_v<TryNow&, Owner&, Extra&, Later&>) {
            ready = try_now(*owner, extra, later);
        } else {
            ready = try_now(*owner, extra);
        }
        if (ready) {
            lock.unlock();
            for (auto& f : later) f();
            make_fire<V>(std::move(handler))(error_code{}, std::move(*ready));
            return;
        }
        auto w = std::make_shared<W>();
        w->extra = std::move(extra);
        w->fire = make_fire<V>(std::move(handler));
        ((*owner).*queue).push(w);
        if (slot.is_connected()) {
            slot.assign([weak_owner = std::weak_ptr<Owner>(owner), weak_w = std::weak_ptr<W>(w), queue,
                         on_removed](asio::cancellation_type type) mutable {
                if (type == asio::cancellation_type::none) return;
                auto o = weak_owner.lock();
                auto waiter = weak_w.lock();
                if (!o || !waiter) return;
                std::unique_lock l(o->mutex);
                if (!((*o).*queue).remove(*waiter)) return; // already handed a value
                on_removed(*o, l);
                if (l.owns_lock()) l.unlock();
                waiter->complete(asio::error::operation_aborted, V{});
            });
        }
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, V)>(std::move(init),
                                                                                   asio::use_awaitable);
}

} // namespace tovalo::platform::async::detail
