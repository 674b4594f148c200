#include "commands/filesystem/git/git_ops/patch.hpp"

#include "commands/filesystem/git/git_ops/pool.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops::patch {

namespace fs = std::filesystem;
namespace async = platform::async;
using git_types::GitFileDiffPatchResponse;

namespace {

// A run whose join failure and output label name it.
async::Task<GitResult<std::string>> run_and_extract(GitPlace place, std::vector<std::string> args,
                                                    std::string join_failure, std::string label,
                                                    std::shared_ptr<platform::async::HeldForWork> held) {
    auto job = start_git_run(std::move(place), std::move(args));
    auto ran = co_await finish(std::move(job), std::move(held));
    if (!ran) co_return std::unexpected(fmt::format("{}: {}", join_failure, ran.error()));
    co_return extract_stdout(std::move(*ran), label);
}

// The null device as the old side: Git names it "/dev/null" and calls the
// file new, as for a file added to the index.
std::vector<std::string> untracked_patch_args(std::string path) {
    return {"diff", "--no-index", "--no-color", "--no-ext-diff", "--", "/dev/null", std::move(path)};
}

GitResult<std::string> untracked_patch_text(GitRunOutcome ran) {
    if (!ran) return std::unexpected(fmt::format("Failed to execute git diff --no-index command: {}", ran.error().detail()));
    // Exit code 1 says that the two files differ.
    if (ran->status.code && (*ran->status.code == 0 || *ran->status.code == 1))
        return platform::text::from_utf8_lossy(std::move(ran->stdout_bytes));
    return std::unexpected(
        fmt::format("git diff --no-index failed: {}", platform::text::from_utf8_lossy(ran->stderr_bytes)));
}

async::Task<GitResult<std::string>> untracked_file_patch(GitPlace place, std::string path) {
    co_return untracked_patch_text(co_await run_git(std::move(place), untracked_patch_args(std::move(path))));
}

// In the repository, as every run of the view: its settings (an includeIf
// on its Git folder among them) and its attributes are the patch's.
PoolJob<GitResult<std::string>> start_untracked_patch(GitPlace place, std::string path) {
    auto key = git_run_key(place, untracked_patch_args(path));
    return start_job(std::move(key), untracked_file_patch(std::move(place), std::move(path)));
}

bool lists_untracked(std::string_view status_output) {
    return std::ranges::any_of(status::parse_status(status_output).entries,
                               [](const status::StatusEntry& entry) { return entry.untracked(); });
}

} // namespace

std::uint64_t patch_byte_limit(std::optional<std::uint64_t> max_bytes) {
    if (!max_bytes) return kDefaultPatchBytes;
    return std::clamp(*max_bytes, kMinPatchBytes, kMaxPatchBytes);
}

GitResult<std::string> validate_relative_patch_path(std::string_view path) {
    // Git would see only the text before the NUL.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("Path must not contain NUL characters"));
    // The name as the views gave it: blanks around it and a backslash are
    // bytes of the name, not to be trimmed or read as separators.
    if (utils::text::is_blank(path)) return std::unexpected(std::string("Path cannot be empty"));
    std::string checked(path);
    if (checked.front() == '/') return std::unexpected(std::string("Path must be relative to project directory"));
    std::string_view rest = checked;
    while (true) {
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) == "..")
            return std::unexpected(std::string("Path must not contain traversal components (..)"));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return checked;
}

std::pair<std::string, bool> truncate_patch(std::string patch, std::uint64_t limit) {
    if (patch.size() <= limit) return {std::move(patch), false};
    std::size_t cut = static_cast<std::size_t>(limit);
    // Continuation bytes belong to the character that started before the limit.
    while (cut < patch.size() && (static_cast<unsigned char>(patch[cut]) & 0xC0) == 0x80) ++cut;
    patch.resize(cut);
    patch.append(kTruncationMarker);
    return {std::move(patch), true};
}

async::Task<GitResult<GitFileDiffPatchResponse>> get_git_file_diff_patch(std::string project_directory, std::string path,
                                                                         std::optional<std::uint64_t> max_bytes,
                                                                         std::optional<PatchConfinement> confinement,
                                                                         std::shared_ptr<platform::async::HeldForWork> held) {
    const fs::path root = CO_TRY(canonical_git_project_path(project_directory));
    std::string checked = CO_TRY(validate_relative_patch_path(path));
    const std::uint64_t limit = patch_byte_limit(max_bytes);
    const GitPlace place(git_project_dir_string(root), confinement ? confinement->repository : std::nullopt);

    // The path is a name, never a pattern: "a*.txt" must not bring in the
    // diffs of other files that the pattern would match.
    const std::string pathspec = fmt::format(":(literal){}", checked);
    // Argument lists are built before the awaits: g++ 12 cannot initialise a
    // coroutine's parameter from a braced list inside a co_await.
    std::vector<std::string> unstaged_args{"diff", "--no-color", "--no-ext-diff", "--", pathspec};
    std::vector<std::string> status_args{"status", "--porcelain", "-z", "--", pathspec};
    std::vector<std::string> staged_args{"diff", "--cached", "--no-color", "--no-ext-diff", "--", pathspec};
    auto unstaged_run = co_await run_and_extract(place, std::move(unstaged_args),
                                                 std::string("Failed to spawn git diff command"),
                                                 std::string("git diff -- <path>"), held);
    std::string unstaged = CO_TRY(std::move(unstaged_run));
    if (utils::text::is_blank(unstaged)) {
        auto status_run = co_await run_and_extract(place, std::move(status_args),
                                                   std::string("Failed to spawn git status command"),
                                                   std::string("git status --porcelain -- <path>"), held);
        const std::string status_output = CO_TRY(std::move(status_run));
        if (lists_untracked(status_output) && (!confinement || confinement->admitted_file)) {
            auto job = start_untracked_patch(place, checked);
            auto untracked_run = co_await finish(std::move(job), held);
            if (!untracked_run)
                co_return std::unexpected(
                    fmt::format("Failed to spawn git diff --no-index command: {}", untracked_run.error()));
            unstaged = CO_TRY(std::move(*untracked_run));
        }
    }
    auto staged_run = co_await run_and_extract(place, std::move(staged_args),
                                               std::string("Failed to spawn git diff --cached command"),
                                               std::string("git diff --cached -- <path>"), held);
    std::string staged = CO_TRY(std::move(staged_run));

    GitFileDiffPatchResponse response;
    response.path = std::move(checked);
    bool staged_cut = false;
    bool unstaged_cut = false;
    std::tie(response.staged_patch, staged_cut) = truncate_patch(std::move(staged), limit);
    std::tie(response.unstaged_patch, unstaged_cut) = truncate_patch(std::move(unstaged), limit);
    response.truncated = staged_cut || unstaged_cut;
    co_return response;
}

} // namespace tovalo::commands::filesystem::git::git_ops::patch
