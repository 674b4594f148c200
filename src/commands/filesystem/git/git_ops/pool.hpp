// Blocking work of the Git views started on the runtime's blocking pool at
// once, so that several runs proceed together, and awaited later. The work runs
// to its end even when nobody waits for it any more; its result is then
// dropped. For source files only: it pulls in the runtime.
#pragma once

#include "commands/filesystem/git/git_ops/run.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"

#include <boost/asio/post.hpp>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops {

// The value of the work, or the text of a task that ended without one.
template <class T>
using PoolOutcome = std::expected<T, std::string>;

template <class T>
using PoolJob = platform::async::OneshotReceiver<PoolOutcome<T>>;

// Call from a plain function, not from inside a coroutine body: a lambda
// built there would outlive its captures. The work runs on the pool of the
// runtime whose worker calls, where the awaiting view is resumed.
template <class F>
PoolJob<std::invoke_result_t<F>> start_on_pool(F fn) {
    using T = std::invoke_result_t<F>;
    auto [sender, receiver] = platform::async::oneshot<PoolOutcome<T>>();
    boost::asio::post(platform::async::Runtime::or_global(nullptr).blocking_pool(),
                      [sender = std::move(sender), fn = std::move(fn)]() mutable {
                          try {
                              sender.send(PoolOutcome<T>(fn()));
                          } catch (const std::exception& e) {
                              sender.send(std::unexpected(std::string(e.what())));
                          } catch (...) {
                              sender.send(std::unexpected(std::string("the task stopped on an unknown fault")));
                          }
                      });
    return std::move(receiver);
}

template <class T>
platform::async::Task<PoolOutcome<T>> finish(PoolJob<T> job) {
    auto got = co_await job.receive();
    if (!got) co_return std::unexpected(std::string("the task ended without a result"));
    co_return std::move(*got);
}

inline PoolJob<GitRunOutcome> start_git_run(GitPlace place, std::vector<std::string> args) {
    return start_on_pool([place = std::move(place), args = std::move(args)]() mutable {
        return run_git_blocking(place, std::move(args));
    });
}

} // namespace tovalo::commands::filesystem::git::git_ops
