#include "utils/git/commands.hpp"

#include "platform/dl/shared_library.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <git2.h>

#include <memory>

namespace tovalo::utils::git {

namespace {

// libgit2 is opened on the first query (platform/dl): start-up reads no
// repository, and libgit2 brings its TLS, SSH and HTTP parser libraries.
struct Libgit2 {
    decltype(&::git_libgit2_init) libgit2_init;
    decltype(&::git_error_last) error_last;
    decltype(&::git_repository_open_ext) repository_open_ext;
    decltype(&::git_repository_free) repository_free;
    decltype(&::git_repository_head) repository_head;
    decltype(&::git_reference_free) reference_free;
    decltype(&::git_reference_shorthand) reference_shorthand;
};

// The run-time name of the libgit2 that the headers describe (its soname).
constexpr const char* kLibgit2Library = "libgit2.so." LIBGIT2_SOVERSION;
constexpr std::string_view kGitLogTarget = "app::utils::git";

// The table after git_libgit2_init, or why libgit2 cannot be used; loaded
// once for the process.
const Result<Libgit2>& libgit2() {
    static const Result<Libgit2> loaded = []() -> Result<Libgit2> {
        const auto failed = [](std::string_view why) {
            auto error = AppError::git_error(fmt::format("libgit2 ({}) cannot be loaded: {}", kLibgit2Library, why));
            LOG_ERROR(kGitLogTarget, "{}", error.detail());
            return Err(std::move(error));
        };
        auto library = platform::dl::open_library(kLibgit2Library);
        if (!library) return failed(library.error());
        platform::dl::SymbolBinder bind(*library);
        Libgit2 table{};
        bind.bind(table.libgit2_init, "git_libgit2_init");
        bind.bind(table.error_last, "git_error_last");
        bind.bind(table.repository_open_ext, "git_repository_open_ext");
        bind.bind(table.repository_free, "git_repository_free");
        bind.bind(table.repository_head, "git_repository_head");
        bind.bind(table.reference_free, "git_reference_free");
        bind.bind(table.reference_shorthand, "git_reference_shorthand");
        if (!bind.error().empty()) return failed(bind.error());
        table.libgit2_init();
        return table;
    }();
    return loaded;
}

AppError last_git_error(const Libgit2& git, std::string_view fallback) {
    const git_error* e = git.error_last();
    return AppError::git_error(e && e->message ? std::string(e->message) : std::string(fallback));
}

} // namespace

Result<std::string> get_current_branch(const std::filesystem::path& repo_dir) {
    const auto& loaded = libgit2();
    if (!loaded) return Err(loaded.error());
    const Libgit2& git = *loaded;
    git_repository* raw_repo = nullptr;
    if (git.repository_open_ext(&raw_repo, repo_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
        return Err(last_git_error(git, "failed to open repository"));
    std::unique_ptr<git_repository, decltype(git.repository_free)> repo(raw_repo, git.repository_free);

    git_reference* raw_head = nullptr;
    if (git.repository_head(&raw_head, repo.get()) != 0) return Err(last_git_error(git, "failed to read HEAD"));
    std::unique_ptr<git_reference, decltype(git.reference_free)> head(raw_head, git.reference_free);

    const char* shorthand = git.reference_shorthand(head.get());
    if (!shorthand) return Err(AppError::git_error("reference has no short name"));
    return std::string(shorthand);
}

bool opens_as_repository(const std::filesystem::path& dir) {
    const auto& loaded = libgit2();
    if (!loaded) return false;
    const Libgit2& git = *loaded;
    git_repository* raw_repo = nullptr;
    if (git.repository_open_ext(&raw_repo, dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return false;
    git.repository_free(raw_repo);
    return true;
}

} // namespace tovalo::utils::git
