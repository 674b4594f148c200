// How the Git views run the git program and read what it printed: the project
// directory a run works in, one run as a child process, its outcome as text or
// as one error text, and the line splitting the output parsers share.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"
#include "platform/async/held_for_work.hpp"
#include "utils/git/view_command.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops {

// How long one git run of a view may take. A hung git (a stalled network file
// system, a settings file that never ends) would otherwise hold its
// repository's lane for good; a view is looked at by someone waiting for it,
// so the bound is what such a wait can stand, still room for the status and
// diffs of a large work tree on a cold disk. A phone's call ends its runs
// sooner, with its own 90 s.
inline constexpr std::chrono::seconds kGitRunTimeLimit{60};

// kGitRunTimeLimit; in test builds, that of the innermost live
// ScopedGitRunTimeLimitForTests.
platform::process::Duration git_run_time_limit();

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, every git run of the Git views, the
// worktree listing and the workspace file listing is bounded by `limit`
// instead.
class ScopedGitRunTimeLimitForTests {
public:
    explicit ScopedGitRunTimeLimitForTests(platform::process::Duration limit);
    ~ScopedGitRunTimeLimitForTests();
    ScopedGitRunTimeLimitForTests(const ScopedGitRunTimeLimitForTests&) = delete;
    ScopedGitRunTimeLimitForTests& operator=(const ScopedGitRunTimeLimitForTests&) = delete;

private:
    platform::process::Duration previous_;
};
#endif

// The Git views fail with one text, shown to the user as it is.
template <class T>
using GitResult = std::expected<T, std::string>;

// One finished git child, or the error of starting or waiting for it.
using GitRunOutcome = Result<platform::process::Output>;

// The canonical absolute form of an existing directory; "Failed to resolve
// project directory '{}': {}" otherwise.
GitResult<std::filesystem::path> canonical_project_path(std::string_view directory);
// The same, for a directory that is itself the top of a work tree or a
// repository (utils::git::is_repository_root: parent folders are not
// searched, no setting is read): "Not a git repository" otherwise.
GitResult<std::filesystem::path> canonical_git_project_path(std::string_view directory);
// The directory as text for "-C": invalid UTF-8 becomes U+FFFD.
std::string git_project_dir_string(const std::filesystem::path& path);

// Standard output as text (invalid UTF-8 replaced), or the error text naming
// `label`: the hint to install Git when the program is missing, "{} failed: {}"
// for another start failure, "{} failed ({}): {}" with the exit status and
// standard error for an unsuccessful end.
GitResult<std::string> extract_stdout(GitRunOutcome outcome, std::string_view label);

// Where a view's git runs: its "-C" folder (the repository's top, for every
// run of a view) and, for a phone's view, the repository pinned there
// (admit_repository).
struct GitPlace {
    GitPlace(std::string dir) : dir(std::move(dir)) {}
    GitPlace(std::string dir, std::optional<utils::git::PinnedRepository> repository)
        : dir(std::move(dir)), repository(std::move(repository)) {}
    std::string dir;
    std::optional<utils::git::PinnedRepository> repository;
};

// The view's command (utils::git::view_command) of "git -C <dir> <args...>",
// made on the blocking pool (it looks at the folders and Git's installation);
// the settings of a status or a diff that shape it are read first, by a run
// awaited on the runtime: its filter drivers, so that none of them runs, and
// its rename settings, so that every status and diff of every view finds
// renames by one rule and lists every untracked file (view_rules). When that
// read fails (git cannot start, or cannot read the configuration), its
// outcome is the run's.
platform::async::Task<std::expected<platform::process::Command, GitRunOutcome>> git_command(
    GitPlace place, std::vector<std::string> args);
// Runs git to its end, awaited on the runtime (utils::git::run_view), capturing
// standard output and standard error together and writing `input` to its
// standard input when given. Past git_run_time_limit() its process group is
// killed and the run fails with "git timed out after {} seconds"; so it is
// when the awaiting coroutine is cancelled (its caller gone). No thread waits
// for the child.
platform::async::Task<GitRunOutcome> run_git(GitPlace place, std::vector<std::string> args,
                                             std::optional<std::string> input = std::nullopt);

// The admission of `directory` (utils::git::begin_confined_repository): its
// folders' checks and its answer on the blocking pool, its git run awaited
// as run_git's, bounded by git_run_time_limit().
platform::async::Task<std::expected<std::optional<utils::git::PinnedRepository>, std::string>> admit_repository(
    std::filesystem::path directory, utils::git::ViewScope scope);

// The short name of HEAD's reference at `root` (utils::git::current_branch_command
// and current_branch_of), its run awaited as run_git's, bounded by
// git_run_time_limit().
platform::async::Task<Result<std::string>> read_current_branch(std::filesystem::path root,
                                                               std::optional<utils::git::PinnedRepository> repository);

} // namespace tovalo::commands::filesystem::git::git_ops
