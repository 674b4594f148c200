// The Git views' jobs on the blocking pool, each in its lane
// (utils/git/view_jobs.hpp), and the key of one git run. For source files
// only: it pulls in the runtime.
#pragma once

#include "commands/filesystem/git/git_ops/run.hpp"
#include "utils/git/view_jobs.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops {

template <class T>
using PoolOutcome = utils::git::ViewJobOutcome<T>;
template <class T>
using PoolJob = utils::git::ViewJob<T>;
using utils::git::ViewJobKey;

// The key of one git run at `place`: the pinned repository's folders and the
// arguments are what tells two runs apart.
ViewJobKey git_run_key(std::string kind, const GitPlace& place, std::vector<std::string> args);

// utils::git::start_view_job: call from a plain function, not from inside a
// coroutine body.
template <class F>
PoolJob<std::invoke_result_t<F>> start_on_pool(ViewJobKey key, F fn) {
    return utils::git::start_view_job(std::move(key), std::move(fn));
}

template <class T>
platform::async::Task<PoolOutcome<T>> finish(PoolJob<T> job) {
    return utils::git::finish_view_job(std::move(job));
}

template <class F>
platform::async::Task<PoolOutcome<std::invoke_result_t<F>>> run_on_pool(ViewJobKey key, F fn) {
    return utils::git::run_view_job(std::move(key), std::move(fn));
}

// "the file system gave no answer within {limit}".
std::string file_system_unanswered(platform::process::Duration limit);

template <class T>
platform::async::Task<PoolOutcome<T>> finish_within_run_limit(PoolJob<T> job) {
    const auto limit = git_run_time_limit();
    auto done = co_await platform::async::timeout(limit, finish(std::move(job)));
    if (!done) co_return std::unexpected(file_system_unanswered(limit));
    co_return std::move(*done);
}

// A view's own file work on the folders a request or a repository's records
// name (resolving them, telling a folder from the rest), in the lane of
// `folder`: a stat of a folder on a mount that stopped answering never
// returns, and on a runtime worker it would hold the worker. Here it holds
// one pool thread, later requests of the folder wait their turn holding
// none, and each caller waits at most git_run_time_limit(), as for the
// view's git runs, before it fails with file_system_unanswered().
template <class F>
platform::async::Task<PoolOutcome<std::invoke_result_t<F>>> run_file_work(std::string folder, std::string kind, F fn) {
    return finish_within_run_limit(start_on_pool(ViewJobKey{std::move(folder), std::move(kind), {}, false}, std::move(fn)));
}

inline PoolJob<GitRunOutcome> start_git_run(std::string kind, GitPlace place, std::vector<std::string> args) {
    auto key = git_run_key(std::move(kind), place, args);
    return start_on_pool(std::move(key), [place = std::move(place), args = std::move(args)]() mutable {
        return run_git_blocking(place, std::move(args));
    });
}

#ifdef TOVALO_TEST_SEAMS
using utils::git::view_job_callers_for_tests;
using utils::git::waiting_view_jobs_for_tests;
#endif

} // namespace tovalo::commands::filesystem::git::git_ops
