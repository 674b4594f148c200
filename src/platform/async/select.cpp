#include "platform/async/select.hpp"

#include "platform/async/runtime.hpp"

#include <mutex>
#include <random>

namespace tovalo::platform::async {

namespace {

std::size_t random_start(std::size_t count) {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

std::optional<std::size_t> first_ready(std::span<SelectSource* const> sources, std::size_t start) {
    for (std::size_t step = 0; step < sources.size(); ++step) {
        const std::size_t index = (start + step) % sources.size();
        if (sources[index]->try_take()) return index;
    }
    return std::nullopt;
}

// One wake-up shared by the watchers of every source of one wait.
struct Signal {
    std::mutex mutex;
    std::optional<OneshotSender<std::monostate>> sender;
    void fire() {
        std::lock_guard lock(mutex);
        if (sender) {
            sender->send(std::monostate{});
            sender.reset();
        }
    }
};

// Removes the watchers however the wait ends.
struct Watching {
    std::span<SelectSource* const> sources;
    std::vector<std::uint64_t> ids;
    ~Watching() {
        for (std::size_t i = 0; i < ids.size(); ++i) sources[i]->remove_on_change(ids[i]);
    }
};

// Owns the receiver: when the caller is cancelled during a bounded wait, the
// time limit returns at once and this branch ends on its own later, so it
// must not point into the caller's frame.
Task<std::expected<std::monostate, Closed>> receive_owned(std::shared_ptr<OneshotReceiver<std::monostate>> receiver) {
    co_return co_await receiver->receive();
}

// The bound is kept here rather than around the whole wait: a time limit
// whose caller is cancelled leaves its branch running, and the watchers of
// this wait point at the caller's sources.
Task<std::optional<std::size_t>> select_from(std::span<SelectSource* const> sources, std::optional<Duration> bound,
                                             std::size_t start) {
    std::shared_ptr<Clock> clock;
    std::chrono::steady_clock::time_point deadline{};
    if (bound) {
        clock = co_await current_clock();
        deadline = clock->monotonic_now() + *bound;
    }
    for (;;) {
        if (auto ready = first_ready(sources, start)) co_return *ready;
        auto signal = std::make_shared<Signal>();
        auto [sender, receiver] = oneshot<std::monostate>();
        signal->sender.emplace(std::move(sender));
        Watching watching{sources, {}};
        for (SelectSource* source : sources) watching.ids.push_back(source->on_change([signal] { signal->fire(); }));
        // A change between the first look and the watchers is not missed.
        if (auto ready = first_ready(sources, start)) co_return *ready;
        auto owned = std::make_shared<OneshotReceiver<std::monostate>>(std::move(receiver));
        if (!bound) {
            (void)co_await receive_owned(std::move(owned));
            continue;
        }
        const auto now = clock->monotonic_now();
        if (now >= deadline) co_return std::nullopt;
        // Elapsed: nothing has been taken from any source.
        auto woken = co_await timeout(deadline - now, receive_owned(std::move(owned)));
        if (!woken) co_return std::nullopt;
    }
}

} // namespace

Task<std::optional<std::size_t>> select(std::span<SelectSource* const> sources, std::optional<Duration> bound) {
    if (sources.empty()) co_return std::nullopt;
    co_return co_await select_from(sources, bound, random_start(sources.size()));
}

Task<std::optional<std::size_t>> select_in_order(std::span<SelectSource* const> sources, std::optional<Duration> bound) {
    if (sources.empty()) co_return std::nullopt;
    co_return co_await select_from(sources, bound, 0);
}

} // namespace tovalo::platform::async
