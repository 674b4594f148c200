// Template definitions for channel.hpp; included at its end.
#pragma once

#include "platform/async/detail/waiters.hpp"

#include <algorithm>
#include <deque>
#include <vector>

namespace tovalo::platform::async {

// ---- one-shot ---------------------------------------------------------------

template <class T>
struct OneshotSender<T>::State {
    using V = std::optional<std::expected<T, Closed>>; // nullopt only for a cancelled wait
    std::mutex mutex;
    std::optional<T> value;
    // Set by the one successful send and not reset, while `value` empties again once read.
    bool sent = false;
    bool sender_alive = true;
    bool receiver_alive = true;
    // The value has left the channel, through poll() or straight to a parked receive(). A further
    // receive then gets Closed at once, even while the sender lives.
    bool taken = false;
    detail::WaitQueue<detail::Waiter<V, std::monostate>> waiting;

#ifdef TOVALO_TEST_SEAMS
    State() { waiting.count_parked_in_for_tests(detail::channel_waiters_gauge_for_tests()); }
#endif

    // Under the lock: what a receiver gets now, or nullopt while it must wait.
    std::optional<std::expected<T, Closed>> poll() {
        // Looked at before `sender_alive`: a sender that sends and is dropped at once must still
        // get its value through.
        if (value) {
            std::expected<T, Closed> out(std::move(*value));
            value.reset();
            taken = true;
            return out;
        }
        if (taken || !sender_alive) return std::expected<T, Closed>(std::unexpected(Closed{}));
        return std::nullopt;
    }
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<typename OneshotSender<T>::State>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

template <class T>
OneshotSender<T>& OneshotSender<T>::operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
        // The old state moves into a local whose destructor ends it as a dropped sender would, so
        // a receiver waiting on the replaced channel learns Closed instead of waiting on.
        OneshotSender dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
OneshotSender<T>::~OneshotSender() {
    // Moved from: the state went to another sender, which now answers for it.
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->sender_alive = false;
    // After a send the receiver has its answer, in `value` or handed over directly; Closed is for
    // a channel that ends without one.
    if (state_->sent) return;
    auto waiting = state_->waiting.take_all();
    lock.unlock();
    for (auto& w : waiting) w->complete({}, std::expected<T, Closed>(std::unexpected(Closed{})));
}

// Hands the value straight to a parked receive(), else leaves it in `value` for poll(). Both the
// flags and the choice between the two are settled under one lock, so a receive() arriving
// meanwhile finds either the stored value or `taken`.
template <class T>
bool OneshotSender<T>::send(T value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (state_->sent || !state_->receiver_alive) return false;
    state_->sent = true;
    if (auto w = state_->waiting.pop()) {
        state_->taken = true;
        // The waiter is already out of the queue, so it can be completed without the lock.
        lock.unlock();
        w->complete({}, std::expected<T, Closed>(std::move(value)));
    } else {
        state_->value.emplace(std::move(value));
    }
    return true;
}

// Tells whether the receiver is gone, not whether a value was sent: after a successful send with
// the receiver alive it is still false, though a second send() would fail.
template <class T>
bool OneshotSender<T>::is_closed() const {
    if (!state_) return true;
    std::lock_guard g(state_->mutex);
    return !state_->receiver_alive;
}

template <class T>
OneshotReceiver<T>& OneshotReceiver<T>::operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
        OneshotReceiver dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
OneshotReceiver<T>::~OneshotReceiver() {
    if (!state_) return;
    // Declared before the guard and so destroyed after it: an unread value's destructor runs with
    // the mutex free and may use this channel's other end.
    std::optional<T> dropped;
    std::lock_guard g(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->value);
}

template <class T>
Task<std::expected<T, Closed>> OneshotReceiver<T>::receive() {
    using V = typename State::V;
    // The coroutine's own reference keeps the state alive while it is parked, even if the receiver
    // object is moved from or destroyed meanwhile.
    auto s = state_;
    if (!s) co_return std::unexpected(Closed{});
    V got = co_await detail::park<V, std::monostate>(s, &State::waiting, std::monostate{},
                                                     [](State& st, std::monostate&) -> std::optional<V> {
                                                         if (auto r = st.poll()) return V(std::move(*r));
                                                         return std::nullopt;
                                                     });
    co_return std::move(*got);
}

// Takes the value when there is one, so a second call then gives Closed. A receiver that was moved
// from also gives Closed rather than nullopt, which would tell a polling caller to keep waiting.
template <class T>
std::optional<std::expected<T, Closed>> OneshotReceiver<T>::try_receive() {
    if (!state_) return std::expected<T, Closed>(std::unexpected(Closed{}));
    std::lock_guard g(state_->mutex);
    return state_->poll();
}

// ---- bounded multi-producer channel -------------------------------------------

template <class T>
struct Sender<T>::State : std::enable_shared_from_this<typename Sender<T>::State> {
    using RecvWaiter = detail::Waiter<std::optional<T>, std::monostate>;
    // A sender waiting for room carries its value; true once the value is queued.
    using SendWaiter = detail::Waiter<bool, std::optional<T>>;
    // A reservation waiting for room; handed its permit (empty: closed).
    using ReserveWaiter = detail::Waiter<typename Sender<T>::Permit, std::monostate>;
    using CloseWaiter = detail::Waiter<std::monostate, std::monostate>;

    // A capacity of 0 becomes 1; with 0, has_room() would be false forever and no permit could be
    // given.
    explicit State(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {
#ifdef TOVALO_TEST_SEAMS
        receivers.count_parked_in_for_tests(detail::channel_waiters_gauge_for_tests());
        close_waiters.count_parked_in_for_tests(detail::channel_waiters_gauge_for_tests());
        blocked_senders.count_parked_in_for_tests(detail::channel_waiters_gauge_for_tests());
        reservers.count_parked_in_for_tests(detail::channel_waiters_gauge_for_tests());
#endif
    }

    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> buffer;
    // Live Sender objects plus permits not yet used or dropped. It starts at 0 because the Sender
    // constructor adds itself.
    std::size_t senders = 0;
    std::size_t reserved = 0; // slots held by permits
    bool receiver_alive = true;
    // Kept apart from `receiver_alive` because a closed receiver can still read what is buffered,
    // while a destroyed one drops it.
    bool closed = false; // by the receiver
    detail::WaitQueue<RecvWaiter> receivers;
    detail::WaitQueue<SendWaiter> blocked_senders;
    detail::WaitQueue<ReserveWaiter> reservers;
    detail::WaitQueue<CloseWaiter> close_waiters;

    std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers;
    std::uint64_t next_watcher = 0;

    // Under the lock: the wake-ups of the receiver's watchers, to run after it.
    void notify(detail::Later& later) {
        // Each entry gets its own copy of the function, so that it can run after the lock is
        // released even if the watcher is removed in between. Run under the lock, a watcher that
        // calls try_recv() would lock the same mutex twice.
        for (auto& [id, wake] : watchers) later.push_back([wake] { wake(); });
    }

    bool refusing() const { return !receiver_alive || closed; }
    // Permits take up room before their value exists. With capacity 4, three buffered values and
    // one permit make 3 + 1 < 4 false, so the permit's later send still finds its slot.
    bool has_room() const { return buffer.size() + reserved < capacity; }
    // New arrivals check this besides has_room(): even with a free slot they must not overtake a
    // send or reservation already in line.
    bool nobody_waiting_for_room() const { return blocked_senders.empty() && reservers.empty(); }

    // Under the lock: a permit at once (empty: refused), or nullopt when the
    // caller must wait its turn for room.
    std::optional<typename Sender<T>::Permit> reserve_now() {
        using Permit = typename Sender<T>::Permit;
        // An engaged optional holding an empty permit means refused; it must stay distinct from
        // nullopt, which makes the caller wait.
        if (refusing()) return Permit{};
        if (!nobody_waiting_for_room() || !has_room()) return std::nullopt;
        // A permit counts as a sender until it is used or dropped.
        ++reserved;
        ++senders;
        return Permit(this->shared_from_this());
    }

    // Under the lock, after room was freed: the oldest blocked sender moves its
    // value in, else the oldest reservation gets the slot. What is to be woken
    // goes to `later`, run outside the lock.
    void refill(detail::Later& later) {
        if (!has_room()) return;
        if (auto w = blocked_senders.pop()) {
            // The value goes in under the same lock that freed the slot, so no other send can slip
            // in ahead of it. Waking its sender can wait until later.
            buffer.push_back(std::move(*w->extra));
            later.push_back([w] { w->complete({}, true); });
            notify(later);
            return;
        }
        if (auto r = reservers.pop()) {
            // A permit counts as a sender until it is used or dropped.
            ++reserved;
            // Both counts go up now, while the Permit object that gives them back is made when
            // `later` runs. The slot is thus held in between, and a caller that did not run
            // `later` would leave it taken for good.
            ++senders;
            auto self = this->shared_from_this();
            later.push_back([r, self]() mutable { r->complete({}, typename Sender<T>::Permit(std::move(self))); });
        }
    }

    // Under the lock: the next value for the receiver, if any.
    std::optional<T> take(detail::Later& later) {
        if (buffer.empty()) return std::nullopt;
        std::optional<T> out(std::move(buffer.front()));
        buffer.pop_front();
        // Refilling at once keeps the send order. With capacity 2, [a, b] buffered and c blocked,
        // this takes a, moves c in behind b and leaves [b, c].
        refill(later);
        return out;
    }

    // Under the lock: every sender gone and nothing buffered.
    bool drained() const { return buffer.empty() && blocked_senders.empty() && (senders == 0 || closed); }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    // Both ends share this state; the Sender made from it brings the count to 1.
    auto s = std::make_shared<typename Sender<T>::State>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
Sender<T>::Sender(std::shared_ptr<State> s) : state_(std::move(s)) {
    std::lock_guard g(state_->mutex);
    ++state_->senders;
}

template <class T>
Sender<T>::Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    ++state_->senders;
}

template <class T>
Sender<T>& Sender<T>::operator=(const Sender& other) {
    // Copies first, which counts the new sender, then moves the copy in; the move assignment lets
    // go of the old channel. Assigning from a sender of the same channel therefore does not bring
    // its count to 0 on the way.
    if (this != &other) *this = Sender(other);
    return *this;
}

template <class T>
Sender<T>::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}

template <class T>
Sender<T>& Sender<T>::operator=(Sender&& other) noexcept {
    if (this != &other) {
        // The old state ends in this local's destructor, which closes the replaced channel if this
        // was its last sender.
        Sender dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
Sender<T>::~Sender() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    // Permits count here too, so an outstanding one keeps the channel open after the last Sender
    // is gone; its own destructor then tells the end.
    if (--state_->senders != 0) return;
    // The last sender: a waiting receiver (so the buffer is empty) learns the end.
    auto waiting = state_->receivers.take_all();
    detail::Later later;
    // Watchers are told as well: the end is a change that finished() reports, and no further value
    // may come to wake them.
    state_->notify(later);
    lock.unlock();
    for (auto& w : waiting) w->complete({}, std::nullopt);
    for (auto& f : later) f();
}

// Tries a direct handover, then the buffer, and parks only when neither is possible. The block
// around the first try ends the lock before the co_await, so the mutex is not held while the
// coroutine is suspended.
template <class T>
Task<std::expected<void, Closed>> Sender<T>::send(T value) {
    auto s = state_;
    if (!s) co_return std::unexpected(Closed{});
    {
        std::unique_lock lock(s->mutex);
        if (s->refusing()) co_return std::unexpected(Closed{});
        if (auto r = s->receivers.pop()) {
            lock.unlock();
            // Bypasses the buffer, so the watchers are not called: there is nothing new for
            // try_recv() to find.
            r->complete({}, std::optional<T>(std::move(value)));
            co_return std::expected<void, Closed>{};
        }
        if (s->nobody_waiting_for_room() && s->has_room()) {
            s->buffer.push_back(std::move(value));
            detail::Later later;
            s->notify(later);
            lock.unlock();
            for (auto& f : later) f();
            co_return std::expected<void, Closed>{};
        }
    }
    // Full: wait in line with the value. A cancelled send leaves the line and its
    // value is dropped, never delivered.
    const bool queued = co_await detail::park<bool, std::optional<T>>(
        s, &State::blocked_senders, std::optional<T>(std::move(value)),
        [](State& st, std::optional<T>& v, detail::Later& later) -> std::optional<bool> {
            // False means refused, true means queued or handed over, and nullopt keeps the send in
            // line. The checks are made again because the lock was free since the first try.
            if (st.refusing()) return false;
            // The receiver may have drained the buffer and parked since the check above.
            if (auto r = st.receivers.pop()) {
                later.push_back([r, v = std::move(v)]() mutable { r->complete({}, std::move(v)); });
                return true;
            }
            if (st.nobody_waiting_for_room() && st.has_room()) {
                st.buffer.push_back(std::move(*v));
                st.notify(later);
                return true;
            }
            return std::nullopt;
        });
    if (!queued) co_return std::unexpected(Closed{});
    co_return std::expected<void, Closed>{};
}

template <class T>
auto Sender<T>::try_send(T value) -> std::expected<void, TrySendError> {
    // `value` is this function's own parameter, so a refused value is destroyed with it;
    // try_send_from() is for callers that want to keep it.
    return try_send_from(value);
}

// Each refusal returns before `value` is touched, and the moves come after the last check; that
// order is what leaves a refused value whole with the caller.
template <class T>
auto Sender<T>::try_send_from(T& value) -> std::expected<void, TrySendError> {
    if (!state_) return std::unexpected(TrySendError::Closed);
    std::unique_lock lock(state_->mutex);
    if (state_->refusing()) return std::unexpected(TrySendError::Closed);
    if (auto r = state_->receivers.pop()) {
        lock.unlock();
        r->complete({}, std::optional<T>(std::move(value)));
        return {};
    }
    // Full is also the answer when a slot is free but others wait for it, so that a caller that
    // does not wait cannot jump the line.
    if (!state_->nobody_waiting_for_room() || !state_->has_room()) return std::unexpected(TrySendError::Full);
    state_->buffer.push_back(std::move(value));
    detail::Later later;
    state_->notify(later);
    lock.unlock();
    for (auto& f : later) f();
    return {};
}

template <class T>
auto Sender<T>::Permit::operator=(Permit&& other) noexcept -> Permit& {
    if (this != &other) {
        // The replaced permit is dropped through this local, which gives its slot back to its own
        // channel.
        Permit dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
Sender<T>::Permit::~Permit() {
    // Empty, moved from or already used by send(): there is no slot to give back.
    if (!state_) return;
    detail::Later later;
    {
        std::lock_guard g(state_->mutex);
        --state_->reserved;
        // The last Sender may have gone while this permit still counted, and its destructor told
        // nobody then. Dropping the permit is what ends the channel in that case.
        if (--state_->senders == 0) {
            for (auto& w : state_->receivers.take_all()) later.push_back([w] { w->complete({}, std::nullopt); });
            state_->notify(later);
        } else if (!state_->refusing()) {
            state_->refill(later);
        }
    }
    for (auto& f : later) f();
}

template <class T>
std::expected<void, Closed> Sender<T>::Permit::send(T value) {
    // Emptying the permit first makes it good for one send and keeps its destructor from lowering
    // the counts a second time.
    auto s = std::move(state_);
    if (!s) return std::unexpected(Closed{});
    std::unique_lock lock(s->mutex);
    // Both counts fall before the refusal check, so a permit whose send is refused is used up as
    // well.
    --s->reserved;
    --s->senders;
    if (s->refusing()) return std::unexpected(Closed{});
    if (auto r = s->receivers.pop()) {
        lock.unlock();
        r->complete({}, std::optional<T>(std::move(value)));
        return {};
    }
    // The reserved slot is still free: nothing else could take it.
    s->buffer.push_back(std::move(value));
    detail::Later later;
    s->notify(later);
    lock.unlock();
    for (auto& f : later) f();
    return {};
}

template <class T>
auto Sender<T>::reserve() -> Task<std::expected<Permit, ReserveError>> {
    auto s = state_;
    if (!s) co_return std::unexpected(ReserveError::Closed);
    Permit permit = co_await detail::park<Permit, std::monostate>(
        s, &State::reservers, std::monostate{},
        [](State& st, std::monostate&) -> std::optional<Permit> { return st.reserve_now(); });
    // An empty permit is how ~Receiver(), close() and reserve_now() all say that the channel
    // refuses.
    if (!permit) co_return std::unexpected(ReserveError::Closed);
    co_return std::move(permit);
}

template <class T>
auto Sender<T>::reserve(Duration bound) -> Task<std::expected<Permit, ReserveError>> {
    // With room now no timer is armed: a bound that cannot elapse would only
    // show up as a sleeper on the runtime's clock.
    if (auto s = state_) {
        // Has three outcomes: nullopt must wait, an empty permit was refused, and a filled one is
        // the slot.
        std::optional<Permit> now;
        {
            std::lock_guard lock(s->mutex);
            now = s->reserve_now();
        }
        if (now && !*now) co_return std::unexpected(ReserveError::Closed);
        if (now) co_return std::move(*now);
    }
    // reserve() checks again from the start, so room freed since the lock above was released is
    // still found. Its own Closed passes through below; TimedOut stands for the bound alone. A
    // sender without state also gets its Closed from here.
    auto reserved = co_await timeout(bound, reserve());
    if (!reserved) co_return std::unexpected(ReserveError::TimedOut);
    co_return std::move(*reserved);
}

template <class T>
Task<void> Sender<T>::closed() {
    auto s = state_;
    if (!s) co_return;
    co_await detail::park<std::monostate, std::monostate>(
        s, &State::close_waiters, std::monostate{}, [](State& st, std::monostate&) -> std::optional<std::monostate> {
            // Already refusing: completes without parking, since the receiver's end has emptied
            // this queue and will not do so again.
            if (st.refusing()) return std::monostate{};
            return std::nullopt;
        });
}

template <class T>
bool Sender<T>::is_closed() const {
    if (!state_) return true;
    std::lock_guard g(state_->mutex);
    return state_->refusing();
}

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        // Ends the old channel as a dropped receiver would, with its blocked senders woken and its
        // buffered values dropped.
        Receiver dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

template <class T>
Receiver<T>::~Receiver() {
    if (!state_) return;
    // Takes the buffered values out, so that their destructors run at the end of this function,
    // after the unlock.
    std::deque<T> dropped;
    std::unique_lock lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->buffer);
    // Taken under the same lock that clears `receiver_alive`: a waiter is either in these queues
    // now or sees refusing() before it parks, and so none is left waiting for a receiver that is
    // gone.
    auto blocked = state_->blocked_senders.take_all();
    auto reserving = state_->reservers.take_all();
    auto closing = state_->close_waiters.take_all();
    lock.unlock();
    // Each kind of waiter has its own word for refusal: false for a send, an empty permit for a
    // reservation.
    for (auto& w : blocked) w->complete({}, false);
    for (auto& w : reserving) w->complete({}, typename Sender<T>::Permit{});
    for (auto& w : closing) w->complete({}, std::monostate{});
}

template <class T>
Task<std::optional<T>> Receiver<T>::recv() {
    auto s = state_;
    if (!s) co_return std::nullopt;
    // Wakes with a value handed over by a sender, or nullopt at the end.
    co_return co_await detail::park<std::optional<T>, std::monostate>(
        s, &State::receivers, std::monostate{},
        [](State& st, std::monostate&, detail::Later& later) -> std::optional<std::optional<T>> {
            // Buffered values come before the end, so those sent before close() or before the last
            // sender left are still read.
            if (auto v = st.take(later)) return v;
            // The inner optional is empty to tell the end. A plain nullopt here would mean that
            // nothing is ready and park the receiver for good.
            if (st.drained()) return std::optional<T>{};
            return std::nullopt;
        });
}

// Gives nullopt both while nothing is buffered and after the end; finished() tells the two apart.
template <class T>
std::optional<T> Receiver<T>::try_recv() {
    if (!state_) return std::nullopt;
    detail::Later later;
    std::optional<T> got;
    {
        std::lock_guard g(state_->mutex);
        got = state_->take(later);
    }
    // Room freed by the take may have let a blocked sender or a reservation in; they are woken
    // here, after the guard's scope.
    for (auto& f : later) f();
    return got;
}

// Refuses what is not yet buffered and keeps what is. Blocked sends fail and their values are not
// delivered, and permits given out earlier are refused when they send.
template <class T>
void Receiver<T>::close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    auto blocked = state_->blocked_senders.take_all();
    auto reserving = state_->reservers.take_all();
    auto closing = state_->close_waiters.take_all();
    auto waiting = state_->buffer.empty() ? state_->receivers.take_all()
                                          : std::vector<typename State::RecvWaiter::Ptr>{};
    detail::Later later;
    state_->notify(later);
    lock.unlock();
    for (auto& f : later) f();
    for (auto& w : blocked) w->complete({}, false);
    for (auto& w : reserving) w->complete({}, typename Sender<T>::Permit{});
    for (auto& w : closing) w->complete({}, std::monostate{});
    for (auto& w : waiting) w->complete({}, std::nullopt);
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    // With the largest size as capacity and no way to reserve through UnboundedSender, room does
    // not run out in practice. That is why send_from() can report each refusal as Closed.
    auto [sender, receiver] = channel<T>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(std::move(sender)), std::move(receiver)};
}

template <class T>
bool Receiver<T>::finished() const {
    if (!state_) return true;
    std::lock_guard g(state_->mutex);
    return state_->drained();
}

// Registers for later changes and does not call `wake` for what is already buffered. Look with
// try_recv() after registering, or a value that came just before goes unnoticed.
template <class T>
std::uint64_t Receiver<T>::on_change(std::function<void()> wake) {
    std::lock_guard g(state_->mutex);
    // Counts up before use, so the first id is 1 and a caller can keep 0 for no registration.
    const auto id = ++state_->next_watcher;
    state_->watchers.emplace_back(id, std::move(wake));
    return id;
}

// A wake-up that notify() collected before the removal holds its own copy and may still run after
// this returns, so what the function uses must outlive that. An unknown id removes nothing.
template <class T>
void Receiver<T>::remove_on_change(std::uint64_t id) {
    std::lock_guard g(state_->mutex);
    std::erase_if(state_->watchers, [id](const auto& entry) { return entry.first == id; });
}

// ---- broadcast ---------------------------------------------------------------

template <class T>
struct BroadcastSender<T>::State {
    // A capacity of 0 becomes 1; otherwise each send would evict its own value before a receiver
    // could read it.
    explicit State(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {
#ifdef TOVALO_TEST_SEAMS
        waiting.count_parked_in_for_tests(detail::channel_waiters_gauge_for_tests());
#endif
    }

    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> ring;       // the last `capacity` values
    std::uint64_t head = 0;   // sequence number of ring.front()
    // `tail` is `head` plus the ring's size at all times; poll() relies on it to turn a sequence
    // number into an index.
    std::uint64_t tail = 0;   // sequence number of the next value sent
    // Starts at 1 for the sender whose constructor makes this state; copies add themselves.
    std::size_t senders = 1;
    std::size_t receivers = 0;
    // Receivers waiting for the next value; woken to look again.
    detail::WaitQueue<detail::Waiter<std::monostate, std::monostate>> waiting;

    // Under the lock: what a receiver at position `next` gets now, advancing `next`, or nullopt
    // while it must wait. With capacity 2 and three values sent, `head` is 1 and `tail` 3: a
    // receiver at 0 gets Lagged{1} and moves to 1, then reads ring[0] and ring[1], and waits at 3.
    std::optional<std::expected<T, BroadcastError>> poll(std::uint64_t& next) {
        if (next < head) {
            const auto missed = head - next;
            next = head;
            return std::unexpected(BroadcastError(Lagged{missed}));
        }
        // Copies the value, since the other receivers read the same one from the ring.
        if (next < tail) return ring[static_cast<std::size_t>(next++ - head)];
        // Comes after the ring, so that receivers read what is left before they see Closed.
        if (senders == 0) return std::unexpected(BroadcastError(Closed{}));
        return std::nullopt;
    }

    // Returns with the caller's lock released, so the caller may not touch guarded state
    // afterwards.
    void wake_all(std::unique_lock<std::mutex>& lock) {
        auto all = waiting.take_all();
        lock.unlock();
        for (auto& w : all) w->complete({}, {});
    }
};

template <class T>
BroadcastSender<T>::BroadcastSender(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

template <class T>
BroadcastSender<T>::BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard g(state_->mutex);
    ++state_->senders;
}

template <class T>
BroadcastSender<T>& BroadcastSender<T>::operator=(const BroadcastSender& other) {
    // Senders of the same channel are left alone, as the count would not change.
    if (this != &other && state_ != other.state_) {
        BroadcastSender copy(other);
        // The old state leaves with `copy`, whose destructor lowers its count and closes that
        // channel if it was the last sender.
        std::swap(state_, copy.state_);
    }
    return *this;
}

template <class T>
BroadcastSender<T>::~BroadcastSender() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders != 0) return;
    // The receivers woken here poll again and find Closed once they have read the rest.
    state_->wake_all(lock);
}

template <class T>
std::size_t BroadcastSender<T>::send(T value) {
    std::unique_lock lock(state_->mutex);
    auto& s = *state_;
    // Nobody is subscribed, and a later subscriber starts at `tail`, so the value is neither
    // stored nor numbered.
    if (s.receivers == 0) return 0;
    // Holds the value pushed out of the ring until the function returns; wake_all() has released
    // the lock by then, so its destructor runs outside it.
    std::optional<T> evicted;
    s.ring.push_back(std::move(value));
    ++s.tail;
    if (s.ring.size() > s.capacity) {
        evicted.emplace(std::move(s.ring.front()));
        s.ring.pop_front();
        // Moves with pop_front(), so that a receiver still at the old `head` is found to lag by
        // the number of values it lost.
        ++s.head;
    }
    // Read before wake_all() gives up the lock.
    const auto n = s.receivers;
    s.wake_all(lock);
    return n;
}

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() {
    std::lock_guard g(state_->mutex);
    ++state_->receivers;
    // Starts at the next value to be sent, in the same locked step that counts the receiver, so a
    // send from another thread falls wholly before or wholly after the subscription.
    return BroadcastReceiver<T>(state_, state_->tail);
}

template <class T>
std::size_t BroadcastSender<T>::receiver_count() const {
    std::lock_guard g(state_->mutex);
    return state_->receivers;
}

template <class T>
BroadcastReceiver<T>& BroadcastReceiver<T>::operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
        BroadcastReceiver dropped(std::move(*this));
        state_ = std::move(other.state_);
        // The position goes with the state: it is a sequence number of that channel and means
        // nothing in another.
        next_ = other.next_;
    }
    return *this;
}

template <class T>
BroadcastReceiver<T>::~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    // The ring is left as it is; once the count is 0, sends return 0 and store nothing.
    --state_->receivers;
}

// Alternates between poll() and waiting until poll() has an answer. The loop uses `next_` again
// after each wake, so the receiver must stay alive and in place until the task ends; `s` keeps
// only the shared state.
template <class T>
Task<std::expected<T, BroadcastError>> BroadcastReceiver<T>::recv() {
    auto s = state_;
    if (!s) co_return std::unexpected(BroadcastError(Closed{}));
    for (;;) {
        {
            std::lock_guard g(s->mutex);
            if (auto r = s->poll(next_)) co_return std::move(*r);
        }
        // Only a notification: the value is read by poll() above, so a cancelled
        // receiver never loses its place.
        const auto next = next_;
        co_await detail::park<std::monostate, std::monostate>(
            s, &State::waiting, std::monostate{},
            [next](State& st, std::monostate&) -> std::optional<std::monostate> {
                // Catches a send or a close that came after the lock above was released. It covers
                // lagging too, as `head` does not pass `tail`.
                if (next < st.tail || st.senders == 0) return std::monostate{};
                return std::nullopt;
            });
    }
}

// The same step as in recv() without the wait: a value or a Lagged moves the receiver on, so the
// next call goes on from there, while Closed repeats.
template <class T>
std::optional<std::expected<T, BroadcastError>> BroadcastReceiver<T>::try_recv() {
    if (!state_) return std::unexpected(BroadcastError(Closed{}));
    std::lock_guard g(state_->mutex);
    return state_->poll(next_);
}

} // namespace tovalo::platform::async
