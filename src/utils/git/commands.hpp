// Small Git queries shared by several features.
#pragma once

#include "error/app_error.hpp"

#include <filesystem>
#include <string>

namespace tovalo::utils::git {

// The short name of the reference HEAD points to ("main" for refs/heads/main,
// "HEAD" for a detached HEAD) of the repository whose root is exactly `repo_dir`
// (parent folders are not searched). AppError::GitError with libgit2's text when
// the folder is not a repository root or HEAD cannot be read (no commit yet).
Result<std::string> get_current_branch(const std::filesystem::path& repo_dir);

// True when `dir` itself opens as a repository: the top of a work tree (holding
// ".git") or a repository folder. Parent folders are not searched, so a
// subfolder of a work tree does not open.
bool opens_as_repository(const std::filesystem::path& dir);

} // namespace tovalo::utils::git
