// The Git views' jobs, each a coroutine in its repository's lane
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

template <class T>
platform::async::Task<PoolOutcome<T>> finish(PoolJob<T> job) {
    return utils::git::finish_view_job(std::move(job));
}

template <class T>
platform::async::Task<PoolOutcome<T>> run_job(ViewJobKey key, platform::async::Task<T> work) {
    return utils::git::run_view_job(std::move(key), std::move(work));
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
