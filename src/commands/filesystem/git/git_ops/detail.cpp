/*
 * Builds the detailed view of a repository's uncommitted changes. Git's status and numstat outputs
 * are fetched first, then a second pool job merges them into one map of files, adds figures for
 * untracked files and reads the current branch. The map is flattened into a sorted list for the
 * response. Failure to run either stage ends the request with an error, while a missing branch
 * name just leaves that field empty.
 */
#include "commands/filesystem/git/git_ops/detail.hpp"

#include "commands/filesystem/git/git_ops/pool.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "commands/filesystem/git/git_ops/untracked_stats.hpp"
#include "utils/git/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovalo::commands::filesystem::git::git_ops::detail {

namespace fs = std::filesystem;
namespace async = platform::async;
using git_types::GitDiffDetailResponse;
using git_types::GitDiffFileSummaryResponse;
using status::StatusOutputs;

namespace {

// What the second pool job hands back. The branch stays empty when read_current_branch yields
// nothing, and the file list is still delivered.
struct Summary {
    std::vector<GitDiffFileSummaryResponse> files;
    std::optional<std::string> branch;
};

// Reads untracked files on the pool, and has git read HEAD on the repository
// the runs used.
async::Task<Summary> summary(fs::path root, std::vector<status::StatusEntry> entries, std::string staged,
                             std::string unstaged, std::optional<utils::git::PinnedRepository> repository) {
    Summary out;
    // root is copied because the branch lookup below still needs it. The numstat texts are moved
    // into the lambda, which keeps them alive while summarize_diff_files reads them through string
    // views.
    out.files = co_await async::spawn_blocking(
        [root, entries = std::move(entries), staged = std::move(staged), unstaged = std::move(unstaged)] {
            return diff_summary_responses(summarize_diff_files(root, entries, staged, unstaged));
        });
    if (auto branch = co_await read_current_branch(std::move(root), std::move(repository))) out.branch = std::move(*branch);
    co_return out;
}

// Keyed by no more than its folder: the outputs it reads are large.
PoolJob<Summary> start_summary(fs::path root, std::vector<status::StatusEntry> entries, std::string staged,
                               std::string unstaged, std::optional<utils::git::PinnedRepository> repository) {
    // The key is made in its own statement because the next one moves root away.
    auto key = lone_key(root.native());
    return start_job(std::move(key), summary(std::move(root), std::move(entries), std::move(staged),
                                             std::move(unstaged), std::move(repository)));
}

// Puts newlines between lines but none at the end: "a" and "b" give "a\nb", and an empty list
// gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

} // namespace

summary::DiffFileMap summarize_diff_files(const fs::path& project_root, const std::vector<status::StatusEntry>& entries,
                                          std::string_view staged_numstat, std::string_view unstaged_numstat) {
    // One map collects everything: the status entries go in first, the staged and unstaged counts
    // are applied to it, and the untracked files are handled last.
    summary::DiffFileMap files;
    for (const auto& entry : entries) summary::apply_status_entry(entry, files);
    summary::apply_numstat(staged_numstat, files);
    summary::apply_numstat(unstaged_numstat, files);
    untracked_stats::apply_untracked_file_stats(project_root, files);
    return files;
}

GitDiffFileSummaryResponse diff_summary_response(const summary::DiffFileAccumulator& file) {
    GitDiffFileSummaryResponse out;
    out.path = file.path;
    out.old_path = file.old_path;
    // A file that reached the map without a status is reported as modified.
    out.status = file.status.empty() ? std::string("modified") : file.status;
    out.staged = file.staged;
    out.unstaged = file.unstaged;
    out.untracked = file.untracked;
    out.additions = file.additions;
    out.deletions = file.deletions;
    out.binary = file.binary;
    out.stats_incomplete = file.stats_incomplete;
    return out;
}

std::vector<GitDiffFileSummaryResponse> diff_summary_responses(const summary::DiffFileMap& files) {
    std::vector<GitDiffFileSummaryResponse> out;
    out.reserve(files.size());
    for (const auto& [path, file] : files) out.push_back(diff_summary_response(file));
    // Staged files come first, within equal staging those with unstaged changes, then path order.
    // For a (untracked), b (unstaged), c (staged) and d (staged and unstaged), the result is d, c,
    // b, a.
    std::stable_sort(out.begin(), out.end(), [](const GitDiffFileSummaryResponse& a, const GitDiffFileSummaryResponse& b) {
        if (a.staged != b.staged) return a.staged;
        if (a.unstaged != b.unstaged) return a.unstaged;
        return a.path < b.path;
    });
    return out;
}

async::Task<GitResult<GitDiffDetailResponse>> get_git_diff_detail(std::string project_directory,
                                                                 std::optional<utils::git::PinnedRepository> repository,
                                                                 std::shared_ptr<platform::async::HeldForWork> held) {
    const fs::path root = CO_TRY(canonical_git_project_path(project_directory));
    const std::string dir = git_project_dir_string(root);

    // repository and held are copied here because the summary job and its finish call take them
    // over later.
    auto ran =
        co_await status::run_status_and_numstat(GitPlace(dir, repository), "Failed to spawn git diff detail commands", held);
    StatusOutputs outputs = CO_TRY(std::move(ran));

    status::ParsedStatus parsed = status::parse_status(outputs.status);
    GitDiffDetailResponse response;
    // The summary text must be built before the entries are moved into the job on the next
    // statement.
    response.status_summary = join_lines(status::status_lines(parsed.entries));
    auto summary_job = start_summary(root, std::move(parsed.entries), std::move(outputs.staged_numstat),
                                     std::move(outputs.unstaged_numstat), std::move(repository));
    auto summary = co_await finish(std::move(summary_job), std::move(held));
    if (!summary) co_return std::unexpected(fmt::format("Failed to spawn git diff detail commands: {}", summary.error()));
    response.branch = std::move(summary->branch);
    response.files = std::move(summary->files);
    // The list is passed on whole, so the total equals its length and truncated is false.
    response.total_files = response.files.size();
    response.truncated = false;
    co_return response;
}

} // namespace tovalo::commands::filesystem::git::git_ops::detail
