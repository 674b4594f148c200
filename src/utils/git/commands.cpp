/*
 * Recognises repositories by their files and asks git only for the current branch.
 * repository_folders does the recognising, following a ".git" file and "commondir" where present;
 * the two yes-or-no queries rest on it. current_branch_command turns its result, or folders
 * already pinned, into a command, and current_branch_of turns that command's output into a short
 * name or an error.
 */
#include "utils/git/commands.hpp"

#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace tovalo::utils::git {

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 40 digits are a SHA-1 name, 64 a SHA-256 one; uppercase digits are refused.
bool is_object_name(std::string_view text) {
    return (text.size() == 40 || text.size() == 64) &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// HEAD as git accepts it in a Git folder: "ref: refs/…", an object name, or
// the old form, a link into "refs/".
bool has_valid_head(const fs::path& git_dir) {
    const fs::path head = git_dir / "HEAD";
    struct stat st {};
    if (::lstat(head.c_str(), &st) != 0) return false;
    // A link is judged by its target's text alone, so it passes even while the branch file it
    // names does not exist.
    if (S_ISLNK(st.st_mode)) {
        std::array<char, 256> target{};
        const ssize_t n = ::readlink(head.c_str(), target.data(), target.size());
        // readlink adds no terminator and cuts a long target silently, so a completely filled
        // buffer is refused as possibly cut.
        return n > 0 && static_cast<std::size_t>(n) < target.size() &&
               std::string_view(target.data(), static_cast<std::size_t>(n)).starts_with("refs/");
    }
    const auto text = read_git_line_file(head, /*follow_link=*/true);
    return text && (text->starts_with("ref: refs/") || is_object_name(*text));
}

std::optional<fs::path> canonical_folder(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec || !is_folder(canonical)) return std::nullopt;
    return canonical;
}

// The folders of `git_dir` when it is a Git folder.
std::optional<RepositoryFolders> git_folder(const fs::path& git_dir) {
    auto canonical = canonical_folder(git_dir);
    if (!canonical || !has_valid_head(*canonical)) return std::nullopt;
    fs::path common = *canonical;
    const fs::path commondir = *canonical / "commondir";
    struct stat st {};
    // lstat, so that a dangling link named "commondir" still enters this branch instead of passing
    // for an absent file.
    if (::lstat(commondir.c_str(), &st) == 0) {
        const auto named = read_git_line_file(commondir, /*follow_link=*/true);
        if (!named || named->empty()) return std::nullopt;
        // A relative name starts at the Git folder: "../.." in /r/.git/worktrees/w gives /r/.git.
        auto resolved = canonical_folder(fs::path(*named).is_absolute() ? fs::path(*named) : *canonical / *named);
        if (!resolved) return std::nullopt;
        common = std::move(*resolved);
    }
    if (!is_folder(common / "objects") || !is_folder(common / "refs")) return std::nullopt;
    return RepositoryFolders{std::move(*canonical), std::move(common)};
}

// As git shortens a reference's full name for its branch: "main" for refs/heads/main.
std::string short_name(std::string_view full) {
    // "refs/" begins the other prefixes too and must stay last: refs/remotes/origin/main becomes
    // "origin/main", refs/stash becomes "stash". A bare "HEAD" matches none and is returned whole.
    for (const std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/remotes/", "refs/"})
        if (full.starts_with(prefix)) return std::string(full.substr(prefix.size()));
    return std::string(full);
}

} // namespace

std::optional<RepositoryFolders> repository_folders(const fs::path& dir) {
    const fs::path dot_git = dir / ".git";
    struct stat st {};
    // Once ".git" exists, its verdict is final; `dir` itself is tried as a Git folder only when
    // stat finds no ".git".
    if (::stat(dot_git.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return git_folder(dot_git);
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        const auto text = read_git_line_file(dot_git, /*follow_link=*/true);
        constexpr std::string_view kPrefix = "gitdir: ";
        if (!text || !text->starts_with(kPrefix) || text->size() == kPrefix.size()) return std::nullopt;
        const fs::path named(text->substr(kPrefix.size()));
        // A relative name starts at the folder holding the ".git" file, not at the process's
        // current folder.
        return git_folder(named.is_absolute() ? named : dir / named);
    }
    return git_folder(dir);
}

bool is_repository_root(const fs::path& dir) { return repository_folders(dir).has_value(); }

bool lies_in_repository(const fs::path& dir) {
    // The root is its own parent, which ends the walk after it has been tested. A relative path
    // ends at the empty path, whose ".git" is looked up in the current folder.
    for (fs::path at = dir;; at = at.parent_path()) {
        if (is_repository_root(at)) return true;
        if (at == at.parent_path() || at.empty()) return false;
    }
}

Result<process::Command> current_branch_command(const fs::path& repo_dir,
                                                const std::optional<PinnedRepository>& repository) {
    // A pinned repository is used as it stands, and repo_dir is then not looked at.
    std::optional<PinnedRepository> place = repository;
    if (!place) {
        auto folders = repository_folders(repo_dir);
        if (!folders)
            return Err(AppError::git_error(
                fmt::format("'{}' is not the top of a Git repository", platform::text::from_utf8_lossy(repo_dir.native()))));
        std::error_code ec;
        fs::path top = fs::canonical(repo_dir, ec);
        if (ec) top = repo_dir;
        place = PinnedRepository{std::move(folders->git_dir), std::move(folders->common_dir), std::move(top)};
    }
    // Copied out first, because `place` is moved from in the next statement.
    const fs::path directory = place->work_tree;
    return view_command({{"rev-parse", "--verify", "--symbolic-full-name", "HEAD"}, directory, std::move(place), {}});
}

Result<std::string> current_branch_of(Result<process::Output> ran) {
    if (!ran) return Err(AppError::git_error(ran.error().detail()));
    std::string out = std::move(ran->stdout_bytes);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Success alone is not enough: the output must be exactly one non-empty line once its trailing
    // line ends are gone.
    if (!ran->status.success() || out.empty() || out.find('\n') != std::string::npos) {
        std::string said = platform::text::from_utf8_lossy(ran->stderr_bytes);
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
        return Err(AppError::git_error(said.empty() ? std::string("HEAD cannot be read") : std::move(said)));
    }
    // Git's error text is only shown, so it may be converted lossily; the name has to be exact,
    // and a replaced byte would make it another name.
    if (!platform::text::is_valid_utf8(out)) return Err(AppError::git_error("the name of HEAD's reference is not UTF-8"));
    return short_name(out);
}

} // namespace tovalo::utils::git
