// Template definitions for runtime.hpp; included at its end.
#pragma once

#include "platform/async/blocking_stop.hpp"
#include "platform/async/detail/waiters.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <utility>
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
// coroutine takes it; a cancelled awaiter leaves, stops the call and the
// result is dropped.
template <class T>
struct BlockingCall {
    using V = BlockingOutcome<T>;
    std::mutex mutex;
    WaitQueue<Waiter<V, std::monostate>> waiting;
    std::optional<V> result;
    BlockingStop stop;

    // Hands `outcome` to the awaiting coroutine, or keeps it for it.
    void deliver(V outcome) {
        std::unique_lock lock(mutex);
        if (auto w = waiting.pop()) {
            lock.unlock();
            w->complete({}, std::move(outcome));
        } else {
            result.emplace(std::move(outcome));
        }
    }
};

// The pool's side of one call. A job the pool drops unrun (the runtime shut
// down first) still answers, with operation_aborted: otherwise the coroutine
// parked in the call would be owned by its own waiter, a cycle that nothing
// ever frees.
template <class T>
class BlockingJobAnswer {
public:
    explicit BlockingJobAnswer(std::shared_ptr<BlockingCall<T>> call) : call_(std::move(call)) {}
    BlockingJobAnswer(BlockingJobAnswer&& other) noexcept : call_(std::move(other.call_)) {}
    BlockingJobAnswer& operator=(BlockingJobAnswer&&) = delete;
    ~BlockingJobAnswer() {
        if (!call_) return;
        BlockingOutcome<T> aborted;
        aborted.error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
        call_->deliver(std::move(aborted));
    }

    void send(BlockingOutcome<T> outcome) { std::exchange(call_, nullptr)->deliver(std::move(outcome)); }

private:
    std::shared_ptr<BlockingCall<T>> call_;
};

} // namespace detail

template <class F>
auto spawn_blocking(Runtime& rt, F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Call = detail::BlockingCall<Stored>;
    using V = typename Call::V;

    auto call = std::make_shared<Call>();
    asio::post(rt.blocking_pool(), [answer = detail::BlockingJobAnswer<Stored>(call), stop = &call->stop,
                                    fn = std::move(fn)]() mutable {
        V outcome;
        try {
            // `answer` keeps the call, and with it the stop, until the send.
            ScopedBlockingStop current(stop);
            if constexpr (std::is_void_v<R>) {
                fn();
                outcome.value.emplace();
            } else {
                outcome.value.emplace(fn());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        answer.send(std::move(outcome));
    });

    // Left unanswered (cancelled, or destroyed with the runtime): nobody
    // wants what the job makes any more.
    struct StopUnlessAnswered {
        Call& call;
        bool answered = false;
        ~StopUnlessAnswered() {
            if (!answered) call.stop.request();
        }
    } guard{*call};
    V outcome = co_await detail::park<V, std::monostate>(
        call, &Call::waiting, std::monostate{}, [](Call& c, std::monostate&) -> std::optional<V> {
            if (!c.result) return std::nullopt;
            return std::move(c.result);
        });
    guard.answered = true;
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration bound, Task<T> task) {
    // Shared: a value the task produces although the caller was cancelled (a
    // lock guard, say) is released with the last owner, whoever that is.
    auto out = std::make_shared<std::optional<T>>();
    auto r = co_await timeout(bound, detail::store_into(std::move(task), out));
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(**out);
}

template <class T>
Task<std::expected<T, Elapsed>> timeout_at(std::chrono::steady_clock::time_point deadline, Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    auto r = co_await timeout_at(deadline, detail::store_into(std::move(task), out));
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(**out);
}

template <class T>
std::expected<T, Elapsed> block_on(Runtime& rt, Task<T> task, Duration limit, AtLimit at_limit) {
    // Shared, as for `timeout`: a task left at its limit still has somewhere to store.
    auto out = std::make_shared<std::optional<T>>();
    auto r = block_on(rt, detail::store_into(std::move(task), out), limit, at_limit);
    if (!r) return std::unexpected(r.error());
    return std::move(**out);
}

} // namespace tovalo::platform::async
