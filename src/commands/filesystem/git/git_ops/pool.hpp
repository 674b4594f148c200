// Blocking work of the Git views started on the runtime's blocking pool at
// once, so that several runs proceed together, and awaited later. A job
// nobody waits for any more (its view was cancelled: a phone's call dropped,
// a caller's limit passed) is stopped: the git it runs is killed, the next
// starts no more, and its result is dropped. For source files only: it pulls
// in the runtime.
#pragma once

#include "commands/filesystem/git/git_ops/run.hpp"
#include "platform/async/blocking_stop.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"

#include <boost/asio/post.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops {

// The value of the work, or the text of a task that ended without one.
template <class T>
using PoolOutcome = std::expected<T, std::string>;

// The job's result to come; dropping it unreceived stops the job.
template <class T>
class PoolJob {
public:
    PoolJob(platform::async::OneshotReceiver<PoolOutcome<T>> receiver, std::shared_ptr<platform::async::BlockingStop> stop)
        : receiver_(std::move(receiver)), stop_(std::move(stop)) {}
    PoolJob(PoolJob&&) noexcept = default;
    PoolJob& operator=(PoolJob&&) = delete;
    PoolJob(const PoolJob&) = delete;
    PoolJob& operator=(const PoolJob&) = delete;
    ~PoolJob() {
        if (stop_) stop_->request();
    }

    platform::async::OneshotReceiver<PoolOutcome<T>>& receiver() { return receiver_; }

private:
    platform::async::OneshotReceiver<PoolOutcome<T>> receiver_;
    std::shared_ptr<platform::async::BlockingStop> stop_;
};

// Call from a plain function, not from inside a coroutine body: a lambda
// built there would outlive its captures. The work runs on the pool of the
// runtime whose worker calls, where the awaiting view is resumed; every git
// run of the view's commands (utils::git::view_command) in it ends with the
// job.
template <class F>
PoolJob<std::invoke_result_t<F>> start_on_pool(F fn) {
    using T = std::invoke_result_t<F>;
    auto [sender, receiver] = platform::async::oneshot<PoolOutcome<T>>();
    auto stop = std::make_shared<platform::async::BlockingStop>();
    boost::asio::post(platform::async::Runtime::or_global(nullptr).blocking_pool(),
                      [sender = std::move(sender), fn = std::move(fn), stop]() mutable {
                          platform::async::ScopedBlockingStop current(stop.get());
                          try {
                              sender.send(PoolOutcome<T>(fn()));
                          } catch (const std::exception& e) {
                              sender.send(std::unexpected(std::string(e.what())));
                          } catch (...) {
                              sender.send(std::unexpected(std::string("the task stopped on an unknown fault")));
                          }
                      });
    return PoolJob<T>(std::move(receiver), std::move(stop));
}

// A cancelled await drops the job, and so stops it.
template <class T>
platform::async::Task<PoolOutcome<T>> finish(PoolJob<T> job) {
    auto got = co_await job.receiver().receive();
    if (!got) co_return std::unexpected(std::string("the task ended without a result"));
    co_return std::move(*got);
}

inline PoolJob<GitRunOutcome> start_git_run(GitPlace place, std::vector<std::string> args) {
    return start_on_pool([place = std::move(place), args = std::move(args)]() mutable {
        return run_git_blocking(place, std::move(args));
    });
}

} // namespace tovalo::commands::filesystem::git::git_ops
