// Many tasks with only a few in progress at once: each task starts as soon as
// one in progress finishes, and the results come back in the order in which
// the tasks finished, each with its position in the input. For source files
// only: it pulls in the runtime.
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovalo::platform::async {

template <class R>
struct Finished {
    std::size_t index = 0;
    std::optional<R> value; // none when the task stopped on an exception
};

namespace detail {

template <class R>
Task<void> run_and_report(Task<R> task, std::size_t index, Sender<Finished<R>> out) {
    Finished<R> finished{index, std::nullopt};
    try {
        finished.value.emplace(co_await std::move(task));
    } catch (...) {
        // Reported as a task without a value; the caller decides what that means.
    }
    (void)co_await out.send(std::move(finished));
}

} // namespace detail

// Runs make(i) for every i in [0, count), at most `limit` (at least 1) at a
// time, on the awaiting coroutine's executor. The tasks run detached from the
// caller: when the caller is abandoned, those already started run to their end
// and their results are dropped, so a task must own everything it uses.
template <class Make>
auto run_bounded(std::size_t count, std::size_t limit, Make make)
    -> Task<std::vector<Finished<typename std::invoke_result_t<Make&, std::size_t>::value_type>>> {
    using R = typename std::invoke_result_t<Make&, std::size_t>::value_type;
    std::vector<Finished<R>> done;
    done.reserve(count);
    if (count == 0) co_return done;
    limit = std::max<std::size_t>(limit, 1);
    auto executor = co_await boost::asio::this_coro::executor;
    // Room for every result, so that no finished task ever waits to report.
    auto [sender, receiver] = channel<Finished<R>>(std::min(count, limit));
    std::size_t started = 0;
    std::size_t in_progress = 0;
    while (started < count || in_progress > 0) {
        while (started < count && in_progress < limit) {
            boost::asio::co_spawn(executor, detail::run_and_report<R>(make(started), started, sender),
                                  [](std::exception_ptr) {});
            ++started;
            ++in_progress;
        }
        auto next = co_await receiver.recv();
        if (!next) break; // cannot happen while `sender` lives
        --in_progress;
        done.push_back(std::move(*next));
    }
    co_return done;
}

} // namespace tovalo::platform::async
