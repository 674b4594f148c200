// Template definitions for runtime.hpp; included at its end.
#pragma once

#include "platform/async/detail/waiters.hpp"

#include <boost/asio/post.hpp>

#include <exception>
#include <optional>
#include <variant>

namespace tovalo::platform::async {

namespace detail {

template <class T>
Task<void> store_into(Task<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}

template <class T>
struct BlockingOutcome {
    std::exception_ptr error;
    std::optional<T> value;
};

// One call on the blocking pool: its result waits here until the awaiting
// coroutine takes it; a cancelled awaiter leaves and the result is dropped.
template <class T>
struct BlockingCall {
    using V = BlockingOutcome<T>;
    std::mutex mutex;
    WaitQueue<Waiter<V, std::monostate>> waiting;
    std::optional<V> result;
};

} // namespace detail

template <class F>
auto spawn_blocking(Runtime& rt, F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Call = detail::BlockingCall<Stored>;
    using V = typename Call::V;

    auto call = std::make_shared<Call>();
    asio::post(rt.blocking_pool(), [call, fn = std::move(fn)]() mutable {
        V outcome;
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                outcome.value.emplace();
            } else {
                outcome.value.emplace(fn());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        std::unique_lock lock(call->mutex);
        if (auto w = call->waiting.pop()) {
            lock.unlock();
            w->complete({}, std::move(outcome));
        } else {
            call->result.emplace(std::move(outcome));
        }
    });

    V outcome = co_await detail::park<V, std::monostate>(
        call, &Call::waiting, std::monostate{}, [](Call& c, std::monostate&) -> std::optional<V> {
            if (!c.result) return std::nullopt;
            return std::move(c.result);
        });
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration bound, Task<T> task) {
    // Shared: when the caller is cancelled from outside, this frame unwinds at
    // once while the task is still ending; its late value (a lock guard, say)
    // must land in live memory and be released with it.
    auto out = std::make_shared<std::optional<T>>();
    auto r = co_await timeout(bound, detail::store_into(std::move(task), out));
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(**out);
}

template <class T>
std::expected<T, Elapsed> block_on(Runtime& rt, Task<T> task, Duration limit) {
    // Shared: after the limit the task may still finish and write its result.
    auto out = std::make_shared<std::optional<T>>();
    auto r = block_on(rt, detail::store_into(std::move(task), out), limit);
    if (!r) return std::unexpected(r.error());
    return std::move(**out);
}

} // namespace tovalo::platform::async
