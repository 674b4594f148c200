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

Task<std::size_t> select_without_bound(std::span<SelectSource* const> sources, std::size_t start) {
    for (;;) {
        if (auto ready = first_ready(sources, start)) co_return *ready;
        auto signal = std::make_shared<Signal>();
        auto [sender, receiver] = oneshot<std::monostate>();
        signal->sender.emplace(std::move(sender));
        Watching watching{sources, {}};
        for (SelectSource* source : sources) watching.ids.push_back(source->on_change([signal] { signal->fire(); }));
        // A change between the first look and the watchers is not missed.
        if (auto ready = first_ready(sources, start)) co_return *ready;
        auto woken = co_await receiver.receive();
        (void)woken;
    }
}

Task<std::optional<std::size_t>> select_from(std::span<SelectSource* const> sources, std::optional<Duration> bound,
                                             std::size_t start) {
    if (!bound) co_return co_await select_without_bound(sources, start);
    // Cancelled while waiting, the inner select has taken nothing.
    auto selected = co_await timeout(*bound, select_without_bound(sources, start));
    if (!selected) co_return std::nullopt;
    co_return *selected;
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
