// A fingerprint of a project's uncommitted changes: the SHA-256 of the work
// tree's binary patch against HEAD, the list of untracked files that are not
// ignored, and those files' object ids.
#pragma once

#include "commands/filesystem/git/git_ops/run.hpp"
#include "platform/async/task_fwd.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops {

// Git's object id of the tree with no entries: the base before the first commit.
inline constexpr std::string_view kEmptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// A name as one line of "hash-object --stdin-paths" input: as it is, or in
// Git's C-quoted form when it holds a control byte or starts with a double
// quote (Git unquotes such a line).
std::string stdin_path_line(std::string_view name);

// The key of the work tree at the place, as 64 lower-case hexadecimal digits.
// Each of its git runs is bounded by git_run_time_limit().
platform::async::Task<GitResult<std::string>> changes_key(GitPlace place);

// Resolves the project and computes the key in its repository's lane.
platform::async::Task<GitResult<std::string>> get_git_changes_key(std::string project_directory);
// A phone's key: the changes its summary shows, on the repository its
// admission pinned.
platform::async::Task<GitResult<std::string>> get_git_changes_key(std::string project_directory,
                                                                  utils::git::PinnedRepository repository);

} // namespace tovalo::commands::filesystem::git::git_ops
