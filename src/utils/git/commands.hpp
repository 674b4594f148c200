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

} // namespace tovalo::utils::git
