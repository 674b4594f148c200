// A channel between plain threads (the runtime's channel serves tasks): a
// bounded or unbounded queue with any number of senders and one receiver.
// Sending never waits; receiving waits, with or without a bound. The channel
// is closed for the receiver once every sender is gone and the queue is
// empty, and for the senders once the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovalo::utils::threads {

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Received, Empty, TimedOut, Closed };

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

} // namespace detail

template <class T>
class Receiver;

// Copyable: every copy is one more sender keeping the channel open.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { add_ref(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Never waits. A value that is not sent is destroyed here, before the call
    // returns, so whatever it releases on destruction is released at once.
    SendStatus try_send(T value) {
        if (!state_) return SendStatus::Closed;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return SendStatus::Closed;
            if (state_->queue.size() >= state_->capacity) return SendStatus::Full;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return SendStatus::Sent;
    }

    // Drops this sender now (as its destruction would).
    void reset() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    bool valid() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void add_ref() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Move-only: the one receiving end.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits as long as needed; nothing once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Waits at most `bound`: Received, TimedOut or Closed.
    template <class Rep, class Period>
    std::pair<RecvStatus, std::optional<T>> recv_for(std::chrono::duration<Rep, Period> bound) {
        std::unique_lock lock(state_->mutex);
        const bool woke =
            state_->ready.wait_for(lock, bound, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!woke) return {RecvStatus::TimedOut, std::nullopt};
        auto value = pop_locked();
        return {value ? RecvStatus::Received : RecvStatus::Closed, std::move(value)};
    }

    // Never waits: Received, Empty or Closed.
    std::pair<RecvStatus, std::optional<T>> try_recv() {
        std::unique_lock lock(state_->mutex);
        if (auto value = pop_locked()) return {RecvStatus::Received, std::move(value)};
        return {state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
    }

    // Whether every sender is gone (values may still be queued).
    bool senders_gone() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

    // Drops the receiving end: later sends fail and what is queued is
    // destroyed now.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    std::optional<T> pop_locked() {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// A channel with room for `capacity` values (kUnbounded: no limit).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace tovalo::utils::threads
