#include "utils/git/commands.hpp"

#include "utils/git/libgit2.hpp"

#include <fmt/format.h>
#include <git2.h>

#include <memory>
#include <mutex>

namespace tovalo::utils::git {

namespace {

// libgit2 after git_libgit2_init, once for the process; the error names the
// library that cannot be opened.
Result<void> ready_libgit2() {
    TRY(libgit2.require());
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
    return {};
}

AppError last_git_error(std::string_view fallback) {
    const git_error* e = git_error_last();
    return AppError::git_error(e && e->message ? std::string(e->message) : std::string(fallback));
}

} // namespace

Result<std::string> get_current_branch(const std::filesystem::path& repo_dir) {
    TRY(ready_libgit2());
    git_repository* raw_repo = nullptr;
    if (git_repository_open_ext(&raw_repo, repo_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
        return Err(last_git_error("failed to open repository"));
    std::unique_ptr<git_repository, decltype(&git_repository_free)> repo(raw_repo, git_repository_free);

    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo.get()) != 0) return Err(last_git_error("failed to read HEAD"));
    std::unique_ptr<git_reference, decltype(&git_reference_free)> head(raw_head, git_reference_free);

    const char* shorthand = git_reference_shorthand(head.get());
    if (!shorthand) return Err(AppError::git_error("reference has no short name"));
    return std::string(shorthand);
}

bool opens_as_repository(const std::filesystem::path& dir) {
    if (!ready_libgit2()) return false;
    git_repository* raw_repo = nullptr;
    if (git_repository_open_ext(&raw_repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return false;
    git_repository_free(raw_repo);
    return true;
}

} // namespace tovalo::utils::git
