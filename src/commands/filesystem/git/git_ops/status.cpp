#include "commands/filesystem/git/git_ops/status.hpp"

#include "commands/filesystem/git/git_ops/pool.hpp"
#include "commands/filesystem/git/git_ops/untracked_stats.hpp"
#include "utils/git/commands.hpp"
#include "utils/text/lines.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tovalo::commands::filesystem::git::git_ops::status {

namespace fs = std::filesystem;
namespace async = platform::async;
using git_types::GitStatusSnapshotResponse;

namespace {

constexpr std::uint64_t kDefaultLineLimit = 120;
constexpr std::uint64_t kMaxLineLimit = 400;

// What the snapshot reads after its runs: untracked line counts and the branch.
struct LocalReads {
    std::uint64_t untracked_lines = 0;
    std::optional<std::string> branch;
};

// The branch is git's to read, on the repository the runs used; the line
// counts are file reads, on the pool.
async::Task<LocalReads> local_reads(fs::path root, std::vector<std::string> lines,
                                    std::optional<utils::git::PinnedRepository> repository) {
    LocalReads reads;
    reads.untracked_lines = co_await async::spawn_blocking([root, lines = std::move(lines)] {
        return untracked_stats::count_untracked_text_line_additions(root, lines);
    });
    if (auto branch = co_await read_current_branch(std::move(root), std::move(repository)))
        reads.branch = std::move(*branch);
    co_return reads;
}

// Keyed by no more than its folder: the status lines it reads are many.
PoolJob<LocalReads> start_local_reads(fs::path root, std::vector<std::string> lines,
                                      std::optional<utils::git::PinnedRepository> repository) {
    auto key = lone_key(root.native());
    return start_job(std::move(key), local_reads(std::move(root), std::move(lines), std::move(repository)));
}

// The project's canonical folder when it is a repository's top, none when
// not: every folder on the way is a stat, made on the pool
// (run_file_work). The workspace listing asks it of every worktree its
// records name.
async::Task<PoolOutcome<GitResult<std::optional<fs::path>>>> snapshot_root(std::string project_directory) {
    std::string folder = project_directory;
    return run_file_work(std::move(folder),
                         [project_directory = std::move(project_directory)]() -> GitResult<std::optional<fs::path>> {
                             auto root = canonical_project_path(project_directory);
                             if (!root) return std::unexpected(std::move(root).error());
                             if (!utils::git::is_repository_root(*root)) return std::nullopt;
                             return std::optional<fs::path>(std::move(*root));
                         });
}

} // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::uint64_t> parse_numstat_count(std::string_view field) {
    if (field.starts_with('+')) field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

ParsedStatusSnapshot parse_status_snapshot_lines(std::string_view output) {
    ParsedStatusSnapshot parsed;
    for (const std::string_view line : utils::text::split_lines(output)) {
        if (line.empty()) continue;
        parsed.lines.emplace_back(line);
        if (line.size() < 2) continue;
        if (line[0] == '?' && line[1] == '?') {
            ++parsed.untracked_count;
            continue;
        }
        if (line[0] != ' ') ++parsed.staged_count;
        if (line[1] != ' ') ++parsed.unstaged_count;
    }
    return parsed;
}

std::pair<std::uint64_t, std::uint64_t> parse_numstat_totals(std::string_view output) {
    std::uint64_t added = 0;
    std::uint64_t deleted = 0;
    for (const std::string_view line : utils::text::split_lines(output)) {
        if (utils::text::is_blank(line)) continue;
        const auto first_tab = line.find('\t');
        const std::string_view added_field = line.substr(0, first_tab);
        std::string_view deleted_field;
        if (first_tab != std::string_view::npos) {
            const std::string_view rest = line.substr(first_tab + 1);
            deleted_field = rest.substr(0, rest.find('\t'));
        }
        if (added_field == "-" || deleted_field == "-") continue;
        if (auto n = parse_numstat_count(added_field)) added = saturating_add(added, *n);
        if (auto n = parse_numstat_count(deleted_field)) deleted = saturating_add(deleted, *n);
    }
    return {added, deleted};
}

std::vector<std::string> status_lines_from_stdout(std::string_view output) {
    std::vector<std::string> lines;
    for (const std::string_view line : utils::text::split_lines(output))
        if (!utils::text::is_blank(line)) lines.emplace_back(line);
    return lines;
}

std::size_t snapshot_line_limit(std::optional<std::uint64_t> max_lines) {
    return static_cast<std::size_t>(max_lines ? std::min(*max_lines, kMaxLineLimit) : kDefaultLineLimit);
}

async::Task<GitResult<StatusOutputs>> run_status_and_numstat(GitPlace place, std::string join_failure,
                                                             std::shared_ptr<platform::async::HeldForWork> held) {
    // Queued at once in the repository's lane, so that a second snapshot
    // asked meanwhile joins all three.
    auto status_job = start_git_run(place, {"status", "--porcelain", "--untracked-files=all"});
    auto staged_job = start_git_run(place, {"diff", "--cached", "--numstat", "--find-renames", "--find-copies"});
    auto unstaged_job = start_git_run(place, {"diff", "--numstat", "--find-renames", "--find-copies"});
    // The first failure is the answer: the jobs not yet run leave the lane
    // unrun with their last caller.
    StatusOutputs outputs;
    auto status_run = co_await finish(std::move(status_job), held);
    if (!status_run) co_return std::unexpected(fmt::format("{}: {}", join_failure, status_run.error()));
    outputs.status = CO_TRY(extract_stdout(std::move(*status_run), "git status --porcelain"));
    auto staged_run = co_await finish(std::move(staged_job), held);
    if (!staged_run) co_return std::unexpected(fmt::format("{}: {}", join_failure, staged_run.error()));
    outputs.staged_numstat = CO_TRY(extract_stdout(std::move(*staged_run), "git diff --cached --numstat"));
    auto unstaged_run = co_await finish(std::move(unstaged_job), held);
    if (!unstaged_run) co_return std::unexpected(fmt::format("{}: {}", join_failure, unstaged_run.error()));
    outputs.unstaged_numstat = CO_TRY(extract_stdout(std::move(*unstaged_run), "git diff --numstat"));
    co_return outputs;
}

async::Task<GitResult<GitStatusSnapshotResponse>> get_git_status_snapshot(
    std::string project_directory, std::optional<std::uint64_t> max_lines,
    std::optional<utils::git::PinnedRepository> repository) {
    auto resolved = co_await snapshot_root(project_directory);
    if (!resolved)
        co_return std::unexpected(fmt::format("Failed to resolve project directory '{}': {}",
                                              error::cap_input(project_directory), resolved.error()));
    const auto found = CO_TRY(std::move(*resolved));
    if (!found) co_return GitStatusSnapshotResponse{};
    const fs::path& root = *found;
    const std::size_t limit = snapshot_line_limit(max_lines);

    auto ran = co_await run_status_and_numstat(GitPlace(git_project_dir_string(root), repository),
                                               "Failed to spawn git status/numstat commands");
    const StatusOutputs outputs = CO_TRY(std::move(ran));
    ParsedStatusSnapshot parsed = parse_status_snapshot_lines(outputs.status);
    const auto [staged_added, staged_deleted] = parse_numstat_totals(outputs.staged_numstat);
    const auto [unstaged_added, unstaged_deleted] = parse_numstat_totals(outputs.unstaged_numstat);

    auto reads_job = start_local_reads(root, parsed.lines, std::move(repository));
    auto reads = co_await finish(std::move(reads_job));
    if (!reads) co_return std::unexpected(fmt::format("Failed to spawn git status/numstat commands: {}", reads.error()));

    GitStatusSnapshotResponse snapshot;
    snapshot.is_git_repo = true;
    snapshot.branch = std::move(reads->branch);
    snapshot.changed_files_count = parsed.lines.size();
    snapshot.staged_count = parsed.staged_count;
    snapshot.unstaged_count = parsed.unstaged_count;
    snapshot.untracked_count = parsed.untracked_count;
    snapshot.lines_added = saturating_add(saturating_add(staged_added, unstaged_added), reads->untracked_lines);
    snapshot.lines_deleted = saturating_add(staged_deleted, unstaged_deleted);
    parsed.lines.resize(std::min(parsed.lines.size(), limit));
    snapshot.lines = std::move(parsed.lines);
    co_return snapshot;
}

} // namespace tovalo::commands::filesystem::git::git_ops::status
