// A single-value watch: the sender replaces the value, the receiver waits for
// a change it has not seen yet. A dropped sender counts as closed once every
// change has been seen. A sender may be cloned and further receivers
// subscribed; the channel closes when its last sender goes, and every
// receiver sees that.
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/detail/waiters.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tovalo::platform::async {

template <class T> class WatchSender;
template <class T> class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

namespace detail {
template <class T>
struct WatchState {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    std::size_t receivers = 1;
    // A waiter carries the version it has seen; woken on any change or the end.
    WaitQueue<Waiter<std::monostate, std::uint64_t>> waiting;

    explicit WatchState(T initial) : value(std::move(initial)) {
#ifdef TOVALO_TEST_SEAMS
        waiting.count_parked_in_for_tests(watch_waiters_gauge_for_tests());
#endif
    }

    void wake_all(std::unique_lock<std::mutex>& lock) {
        auto all = waiting.take_all();
        lock.unlock();
        for (auto& w : all) w->complete({}, std::monostate{});
    }
};
} // namespace detail

template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            WatchSender dropped(std::move(*this));
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_all(lock);
    }

    // A second sending side of the same channel.
    WatchSender clone() const {
        std::lock_guard g(state_->mutex);
        ++state_->senders;
        return WatchSender(state_);
    }
    // A new receiver that counts the current value as seen.
    WatchReceiver<T> subscribe() const {
        std::lock_guard g(state_->mutex);
        ++state_->receivers;
        return WatchReceiver<T>(state_, state_->version);
    }

    // Replaces the value; false when the receiver is gone (the value is kept).
    bool send(T value) {
        std::unique_lock lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        const bool heard = state_->receivers != 0;
        state_->wake_all(lock);
        return heard;
    }
    T borrow() const {
        std::lock_guard g(state_->mutex);
        return state_->value;
    }
    bool is_closed() const {
        std::lock_guard g(state_->mutex);
        return state_->receivers == 0;
    }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            WatchReceiver dropped(std::move(*this));
            state_ = std::move(other.state_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard g(state_->mutex);
        --state_->receivers;
    }

    // The current value; does not mark it seen.
    T borrow() const {
        std::lock_guard g(state_->mutex);
        return state_->value;
    }
    // A second receiver of the same channel that has seen what this one has.
    WatchReceiver clone() const {
        std::lock_guard g(state_->mutex);
        ++state_->receivers;
        return WatchReceiver(state_, seen_);
    }
    // The current value, now seen.
    T borrow_and_update() {
        std::lock_guard g(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        std::lock_guard g(state_->mutex);
        return state_->version != seen_;
    }
    // Waits for a change not yet seen and marks it seen; Closed when the
    // sender is gone and every change was seen. Cancelling it loses nothing.
    Task<std::expected<void, Closed>> changed() {
        auto s = state_;
        for (;;) {
            {
                std::lock_guard g(s->mutex);
                if (s->version != seen_) {
                    seen_ = s->version;
                    co_return std::expected<void, Closed>{};
                }
                if (s->senders == 0) co_return std::unexpected(Closed{});
            }
            co_await detail::park<std::monostate, std::uint64_t>(
                s, &detail::WatchState<T>::waiting, seen_,
                [](detail::WatchState<T>& st, std::uint64_t& seen) -> std::optional<std::monostate> {
                    if (st.version != seen || st.senders == 0) return std::monostate{};
                    return std::nullopt;
                });
        }
    }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T);
    friend class WatchSender<T>;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen = 0)
        : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

} // namespace tovalo::platform::async
