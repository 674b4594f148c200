// Channels between tasks: a one-shot slot, a bounded multi-producer channel and
// a broadcast channel with a fixed capacity whose slow receivers skip ahead and
// learn how many values they missed.
#pragma once

#include "platform/async/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace tovalo::platform::async {

// The other side is gone: every sender (or the receiver) was dropped.
struct Closed {
    bool operator==(const Closed&) const = default;
};

// ---- one-shot ---------------------------------------------------------------
template <class T> class OneshotSender;
template <class T> class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept;
    ~OneshotSender(); // dropping without send() wakes the receiver with Closed
    // False when the receiver is gone (the value is dropped) or a value was sent.
    bool send(T value);
    bool is_closed() const;

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    struct State;
    explicit OneshotSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
    template <class U> friend class OneshotReceiver;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept;
    ~OneshotReceiver();
    Task<std::expected<T, Closed>> receive();
    // nullopt while nothing was sent and the sender lives.
    std::optional<std::expected<T, Closed>> try_receive();

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    using State = typename OneshotSender<T>::State;
    explicit OneshotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// ---- bounded multi-producer, single-consumer channel --------------------------
template <class T> class Sender;
template <class T> class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
class Sender {
    struct State;

public:
    Sender(const Sender&);            // senders are counted
    Sender& operator=(const Sender&);
    Sender(Sender&&) noexcept;
    Sender& operator=(Sender&&) noexcept;
    ~Sender();                        // the last one closes the channel

    // Waits while the channel is full; Closed when the receiver is gone.
    Task<std::expected<void, Closed>> send(T value);
    enum class TrySendError { Full, Closed };
    std::expected<void, TrySendError> try_send(T value);
    // As try_send, but `value` is moved from only when it was sent: a refused
    // value stays with the caller.
    std::expected<void, TrySendError> try_send_from(T& value);
    bool is_closed() const;

    // A reserved slot: its send never waits. Dropped unused, the slot goes
    // back to the channel.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();
        // Closed when the receiver went away since the reservation; the value
        // is then dropped.
        std::expected<void, Closed> send(T value);
        explicit operator bool() const { return state_ != nullptr; }

    private:
        friend class Sender;
        friend struct Sender::State;
        explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };
    enum class ReserveError { Closed, TimedOut };
    // Waits for a free slot; Closed when the receiver is gone or closes meanwhile.
    Task<std::expected<Permit, ReserveError>> reserve();
    // At most `bound`, else TimedOut.
    Task<std::expected<Permit, ReserveError>> reserve(Duration bound);
    // Completes once the receiver is gone or closed.
    Task<void> closed();

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<State> s);
    std::shared_ptr<State> state_;
    template <class U> friend class Receiver;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();                      // senders then see Closed
    // The next value, in send order; nullopt once every sender is gone and the
    // buffer is drained.
    Task<std::optional<T>> recv();
    std::optional<T> try_recv();
    void close();                     // refuse further sends; buffered values stay readable
    // Every sender gone (or the channel closed) and nothing left to read.
    bool finished() const;
    // Calls `wake` (outside the channel's lock, on the changing thread) after
    // every change that may let try_recv() give a value or tell the end.
    std::uint64_t on_change(std::function<void()> wake);
    void remove_on_change(std::uint64_t id);

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    using State = typename Sender<T>::State;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// ---- unbounded multi-producer, single-consumer channel -----------------------
// A send never waits and keeps the order of sends; it fails only when the
// receiver is gone or closed, and then leaves the value with the caller.
template <class T>
class UnboundedSender {
public:
    std::expected<void, Closed> send(T value) { return send_from(value); }
    std::expected<void, Closed> send_from(T& value) {
        if (inner_.try_send_from(value)) return {};
        return std::unexpected(Closed{});
    }
    bool is_closed() const { return inner_.is_closed(); }

private:
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    explicit UnboundedSender(Sender<T> inner) : inner_(std::move(inner)) {}
    Sender<T> inner_;
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();

// ---- broadcast ---------------------------------------------------------------
// Every receiver sees every value sent after it subscribed, unless it falls more
// than `capacity` values behind: it then gets Lagged{n} once and resumes at the
// oldest value still held.
struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
};
using BroadcastError = std::variant<Closed, Lagged>;

template <class T> class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity);
    BroadcastSender(const BroadcastSender&);
    BroadcastSender& operator=(const BroadcastSender&);
    ~BroadcastSender(); // the last sender closes: receivers drain, then see Closed

    // Returns the number of receivers that will see the value (0: dropped).
    std::size_t send(T value);
    BroadcastReceiver<T> subscribe();
    std::size_t receiver_count() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    template <class U> friend class BroadcastReceiver;
};

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept;
    ~BroadcastReceiver();
    Task<std::expected<T, BroadcastError>> recv();
    // nullopt when nothing is waiting.
    std::optional<std::expected<T, BroadcastError>> try_recv();

private:
    friend class BroadcastSender<T>;
    using State = typename BroadcastSender<T>::State;
    BroadcastReceiver(std::shared_ptr<State> s, std::uint64_t next) : state_(std::move(s)), next_(next) {}
    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;
};

} // namespace tovalo::platform::async

#include "platform/async/channel_impl.hpp"
