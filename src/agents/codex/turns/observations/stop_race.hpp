// The waits of an observer task, each raced against the task's stop signal
// through the runtime's `select`. `select` takes messages from channel
// receivers only, so the stop watch and the broadcast the observer reads are
// each handed to a one-slot channel by a small forwarding task that the
// observer owns; `select` then still takes a message only from the source it
// returns, and a message left in the other source waits for the next wait.
// The forwarders end with their owner.
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/async/watch.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace tovalo::agents::codex::turns::observations::stop_race {

// The stop signal changed: `stop` is true when its value became true or its
// sender is gone, false when it changed to false.
struct StopChanged {
    bool stop = true;
};

namespace detail {

using platform::async::AbortOnExit;

// The flag is set before the change is handed on, so that whoever took the
// change also reads it from `stopped()`.
inline platform::async::Task<void> forward_stop_changes(platform::async::WatchReceiver<bool> stop,
                                                        platform::async::Sender<bool> out,
                                                        std::shared_ptr<std::atomic<bool>> stopped) {
    for (;;) {
        auto changed = co_await stop.changed();
        const bool stop_now = !changed || stop.borrow();
        if (stop_now) stopped->store(true);
        auto sent = co_await out.send(stop_now);
        if (!sent || !changed) co_return;
    }
}

inline platform::async::Task<void> forward_counter_changes(platform::async::WatchReceiver<std::uint64_t> counter,
                                                           platform::async::Sender<bool> out) {
    for (;;) {
        auto changed = co_await counter.changed();
        if (!changed) co_return;
        auto sent = co_await out.send(true);
        if (!sent) co_return;
    }
}

template <class T>
platform::async::Task<void> forward_broadcast(
    platform::async::BroadcastReceiver<T> events,
    platform::async::Sender<std::expected<T, platform::async::BroadcastError>> out) {
    for (;;) {
        auto next = co_await events.recv();
        // The end of the broadcast is told by the end of this channel.
        if (!next && std::holds_alternative<platform::async::Closed>(next.error())) co_return;
        auto sent = co_await out.send(std::move(next));
        if (!sent) co_return;
    }
}

template <class R>
platform::async::Task<void> deliver_result(platform::async::Task<R> work, platform::async::Sender<R> out) {
    auto result = co_await std::move(work);
    (void)co_await out.send(std::move(result));
}

inline StopChanged stop_change(std::optional<bool> taken) {
    // The forwarder's channel ended: its watch ended first.
    return StopChanged{!taken || *taken};
}

} // namespace detail

// The observer task's side of its stop signal.
class StopSignal {
public:
    explicit StopSignal(platform::async::WatchReceiver<bool> stop)
        : stopped_(std::make_shared<std::atomic<bool>>(false)), changes_(make_changes(std::move(stop), stopped_)) {}
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    platform::async::Receiver<bool>& changes() { return changes_.receiver; }
    // True once a change to true, or the loss of the sender, was seen.
    bool stopped() const { return stopped_->load(); }

private:
    struct Changes {
        platform::async::Receiver<bool> receiver;
        detail::AbortOnExit forwarder;
    };
    static Changes make_changes(platform::async::WatchReceiver<bool> stop, std::shared_ptr<std::atomic<bool>> stopped) {
        auto [sender, receiver] = platform::async::channel<bool>(1);
        auto handle = platform::async::spawn_with_handle(
            detail::forward_stop_changes(std::move(stop), std::move(sender), std::move(stopped)));
        return Changes{std::move(receiver), detail::AbortOnExit(std::move(handle))};
    }

    std::shared_ptr<std::atomic<bool>> stopped_;
    Changes changes_;
};

// A broadcast receiver read through `select`; lag reports come through.
template <class T>
class BroadcastEvents {
public:
    using Next = std::expected<T, platform::async::BroadcastError>;

    explicit BroadcastEvents(platform::async::BroadcastReceiver<T> events) : events_(make_events(std::move(events))) {}
    BroadcastEvents(const BroadcastEvents&) = delete;
    BroadcastEvents& operator=(const BroadcastEvents&) = delete;

    platform::async::Receiver<Next>& receiver() { return events_.receiver; }

private:
    struct Events {
        platform::async::Receiver<Next> receiver;
        detail::AbortOnExit forwarder;
    };
    static Events make_events(platform::async::BroadcastReceiver<T> events) {
        auto [sender, receiver] = platform::async::channel<Next>(1);
        auto handle = platform::async::spawn_with_handle(detail::forward_broadcast<T>(std::move(events), std::move(sender)));
        return Events{std::move(receiver), detail::AbortOnExit(std::move(handle))};
    }

    Events events_;
};

// The next broadcast item (Closed at its end), or the stop signal's change.
template <class T>
platform::async::Task<std::variant<StopChanged, typename BroadcastEvents<T>::Next>> next_event_or_stop(
    BroadcastEvents<T>& events, StopSignal& stop) {
    using Next = typename BroadcastEvents<T>::Next;
    platform::async::ReceiverSource<bool> stop_source(stop.changes());
    platform::async::ReceiverSource<Next> event_source(events.receiver());
    const std::array<platform::async::SelectSource*, 2> sources{&stop_source, &event_source};
    const auto picked = co_await platform::async::select(sources);
    if (picked && *picked == 0) co_return detail::stop_change(stop_source.take());
    auto next = event_source.take();
    if (!next) co_return Next(std::unexpected(platform::async::BroadcastError(platform::async::Closed{})));
    co_return std::move(*next);
}

// Runs `work` as a task of its own until it ends or the stop signal changes;
// a task left behind by the stop is aborted. Work that ends without a value
// (aborted by the runtime's end) counts as a stop.
template <class R>
platform::async::Task<std::expected<R, StopChanged>> until_stop_changes(StopSignal& stop, platform::async::Task<R> work) {
    auto [sender, receiver] = platform::async::channel<R>(1);
    detail::AbortOnExit running(
        platform::async::spawn_with_handle(detail::deliver_result<R>(std::move(work), std::move(sender))));
    platform::async::ReceiverSource<bool> stop_source(stop.changes());
    platform::async::ReceiverSource<R> done_source(receiver);
    const std::array<platform::async::SelectSource*, 2> sources{&stop_source, &done_source};
    const auto picked = co_await platform::async::select(sources);
    if (picked && *picked == 1) {
        auto done = done_source.take();
        if (done) co_return std::move(*done);
        co_return std::unexpected(StopChanged{true});
    }
    co_return std::unexpected(detail::stop_change(stop_source.take()));
}

// Waits for a change of `counter` (subscribed before the caller's last look)
// or of the stop signal; nullopt for the counter.
inline platform::async::Task<std::optional<StopChanged>> counter_or_stop_change(
    platform::async::WatchReceiver<std::uint64_t> counter, StopSignal& stop) {
    auto [sender, receiver] = platform::async::channel<bool>(1);
    detail::AbortOnExit forwarder(
        platform::async::spawn_with_handle(detail::forward_counter_changes(std::move(counter), std::move(sender))));
    platform::async::ReceiverSource<bool> stop_source(stop.changes());
    platform::async::ReceiverSource<bool> counter_source(receiver);
    const std::array<platform::async::SelectSource*, 2> sources{&stop_source, &counter_source};
    const auto picked = co_await platform::async::select(sources);
    if (picked && *picked == 1) {
        (void)counter_source.take();
        co_return std::nullopt;
    }
    co_return detail::stop_change(stop_source.take());
}

} // namespace tovalo::agents::codex::turns::observations::stop_race
