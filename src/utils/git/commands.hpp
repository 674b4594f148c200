// Small Git queries shared by several features. None reads a repository's
// settings in the program's own process: a setting may include any file, a
// FIFO no one writes among them, and an open of it would hold the thread for
// good. What needs Git's reading of a repository asks git itself, in a view's
// confined and time-limited run.
#pragma once

#include "error/app_error.hpp"
#include "platform/process/command.hpp"
#include "utils/git/view_command.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tovalo::utils::git {

// The Git folder and common folder of a repository, canonical.
struct RepositoryFolders {
    std::filesystem::path git_dir;
    std::filesystem::path common_dir;
};

// The folders of the repository whose top is exactly `dir`: the top of a
// work tree (holding a ".git" folder, or a ".git" file naming one) or a Git
// folder itself, as its files show: a HEAD that names a reference or a
// commit, and "objects" and "refs" folders in the common folder ("commondir"
// names it, else the Git folder). Parent folders are not searched. No setting
// is read, and nothing opened can wait: a FIFO, a device or a file too long
// for what it stands for is taken for none. What git makes of the folder is
// for the run that follows it to say.
std::optional<RepositoryFolders> repository_folders(const std::filesystem::path& dir);

// True when repository_folders finds a repository at exactly `dir`.
bool is_repository_root(const std::filesystem::path& dir);
// True when it finds one at `dir` or at a folder above it: where git, as the
// views run it, may find a repository from `dir`.
bool lies_in_repository(const std::filesystem::path& dir);

// The short name of the reference HEAD points to ("main" for refs/heads/main,
// "HEAD" for a detached HEAD), as git reads it (`rev-parse --verify
// --symbolic-full-name HEAD`) in a view's run (view_command: confined, no
// setting's program) on `repository` when given, else on the repository
// whose top is exactly `repo_dir` (repository_folders), pinned; in two
// halves, for a caller that awaits the run itself (git_ops::read_current_branch):
// the command (it looks at the folder: on the blocking pool), and the name in
// what the run gave. AppError::GitError when the folder is no repository's
// top, HEAD names no commit yet, git cannot run or passes its bound (the text
// says which), or the name is not UTF-8.
Result<platform::process::Command> current_branch_command(const std::filesystem::path& repo_dir,
                                                          const std::optional<PinnedRepository>& repository);
Result<std::string> current_branch_of(Result<platform::process::Output> ran);

} // namespace tovalo::utils::git
