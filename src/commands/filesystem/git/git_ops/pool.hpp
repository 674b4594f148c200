// The Git views' jobs, each a coroutine in its repository's lane
// (utils/git/view_jobs.hpp), and the key of one git run. A view waits for a
// job's turn in its lane at most the run limit (git_run_time_limit()), and a
// job that runs ends by its runs' own limits: a repository whose git stalls
// has its first run reach the limit, and every job queued behind it is then
// answered at once with that run's text (utils/git/stalls.hpp), however many
// there are. For source files only: it pulls in the runtime.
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

// The key of a job that runs git with `args` at `place`, and nothing else its
// result depends on: its identity is what makes the child, the folder, the
// pinned repository's three folders (the grant and the environment's
// GIT_DIR, GIT_COMMON_DIR and GIT_WORK_TREE) or the lack of one, and the
// arguments.
ViewJobKey git_run_key(const GitPlace& place, std::vector<std::string> args);

// A job whose result rests on more than its key can say: it joins none.
inline ViewJobKey lone_key(std::string repository) { return ViewJobKey{std::move(repository)}; }

template <class T>
PoolJob<T> start_job(ViewJobKey key, platform::async::Task<T> work) {
    return utils::git::start_view_job(std::move(key), std::move(work));
}

// "git timed out after {limit}", as a run that reached it fails.
std::string git_timed_out(platform::process::Duration limit);

// The job's outcome, or git_timed_out() when its turn did not come within
// the run limit; the caller then leaves the job (the last one out withdraws
// it). `held` (a relay's permit) is put down while the caller waits.
template <class T>
platform::async::Task<PoolOutcome<T>> finish(PoolJob<T> job, std::shared_ptr<platform::async::HeldForWork> held = nullptr) {
    const auto limit = git_run_time_limit();
    return utils::git::finish_view_job(std::move(job), std::move(held),
                                       utils::git::ViewTurnLimit{limit, git_timed_out(limit)});
}

template <class T>
platform::async::Task<PoolOutcome<T>> run_job(ViewJobKey key, platform::async::Task<T> work,
                                              std::shared_ptr<platform::async::HeldForWork> held = nullptr) {
    return finish(start_job(std::move(key), std::move(work)), std::move(held));
}

// "the file system gave no answer within {limit}".
std::string file_system_unanswered(platform::process::Duration limit);

template <class T>
platform::async::Task<PoolOutcome<T>> finish_within_run_limit(PoolJob<T> job) {
    const auto limit = git_run_time_limit();
    auto done = co_await platform::async::timeout(limit, utils::git::finish_view_job(std::move(job)));
    if (!done) co_return std::unexpected(file_system_unanswered(limit));
    co_return std::move(*done);
}

template <class F>
platform::async::Task<std::invoke_result_t<F>> file_work_on_pool(F fn) {
    co_return co_await platform::async::spawn_blocking(std::move(fn));
}

// A view's own file work on the folders a request or a repository's records
// name (resolving them, telling a folder from the rest), on the blocking pool
// in a lane of `folder` of its own, beside its git's: a check never waits
// behind a git that stalls. A stat of a folder on a mount that stopped
// answering never returns, and on a runtime worker it would hold the worker.
// Here it holds a pool thread, later requests of the folder wait their turn
// holding none, and each caller waits at most git_run_time_limit(), as for
// the view's git runs, before it fails with file_system_unanswered(); the
// lane then goes on, and the stat that never returned keeps its thread.
template <class F>
platform::async::Task<PoolOutcome<std::invoke_result_t<F>>> run_file_work(std::string folder, F fn) {
    // No folder's canonical path: the lane holds the folder's file work alone.
    return finish_within_run_limit(start_job(lone_key("file work " + folder), file_work_on_pool(std::move(fn))));
}

// Call from a plain function or before a co_await, never with a braced list
// inside one (g++ 12).
inline PoolJob<GitRunOutcome> start_git_run(GitPlace place, std::vector<std::string> args) {
    auto key = git_run_key(place, args);
    return start_job(std::move(key), run_git(std::move(place), std::move(args)));
}

#ifdef TOVALO_TEST_SEAMS
using utils::git::running_view_jobs_for_tests;
using utils::git::view_job_callers_for_tests;
using utils::git::waiting_view_jobs_for_tests;
#endif

} // namespace tovalo::commands::filesystem::git::git_ops
