// A connection loop's waits, each raced against its stop signal. The work
// runs as a task of its own on the client's runtime; whichever of the two
// ends first decides, and the other is aborted (a half-done request is
// abandoned). `select` starts looking at a random one of the two, so neither
// can hold the other off when both are ready.
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/task_handle.hpp"
#include "services/device_link_client/relay_client.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace tovalo::services::device_link_client::lifecycle::stop_race {

namespace detail {

using platform::async::AbortOnExit;

template <class R>
platform::async::Task<void> deliver(platform::async::Task<R> work, platform::async::Sender<R> out) {
    auto result = co_await std::move(work);
    (void)co_await out.send(std::move(result));
}

inline platform::async::Task<void> deliver_stop(DeviceLinkTransportStop stop, platform::async::Sender<bool> out) {
    co_await stop.wait();
    (void)co_await out.send(true);
}

} // namespace detail

// The work's result, or none when the stop came first (or the work was ended
// from outside without a result, as the runtime's end does).
template <class R>
platform::async::Task<std::optional<R>> unless_stopped(const RelayDeviceLinkClient& client,
                                                       std::uint64_t started_under, platform::async::Task<R> work) {
    auto& runtime = client.runtime();
    auto [done_sender, done_receiver] = platform::async::channel<R>(1);
    auto [stop_sender, stop_receiver] = platform::async::channel<bool>(1);
    detail::AbortOnExit running(
        platform::async::spawn_with_handle(runtime, detail::deliver<R>(std::move(work), std::move(done_sender))));
    detail::AbortOnExit watching(platform::async::spawn_with_handle(
        runtime, detail::deliver_stop(client.transport_stop(started_under), std::move(stop_sender))));
    platform::async::ReceiverSource<bool> stop_source(stop_receiver);
    platform::async::ReceiverSource<R> done_source(done_receiver);
    const std::array<platform::async::SelectSource*, 2> sources{&stop_source, &done_source};
    const auto picked = co_await platform::async::select(sources);
    if (picked && *picked == 1) {
        if (auto done = done_source.take()) co_return std::move(*done);
    }
    co_return std::nullopt;
}

// A sleep that the stop cuts short: true when it ran its length.
inline platform::async::Task<bool> sleep_unless_stopped(const RelayDeviceLinkClient& client, std::uint64_t started_under,
                                                        platform::async::Duration length) {
    auto slept = co_await unless_stopped<bool>(client, started_under, [](platform::async::Duration d) -> platform::async::Task<bool> {
        co_await platform::async::sleep(d);
        co_return true;
    }(length));
    co_return slept.has_value();
}

} // namespace tovalo::services::device_link_client::lifecycle::stop_race
