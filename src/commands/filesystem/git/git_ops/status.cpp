/*
 * Builds a project's compact Git status and holds the parsers for the NUL-separated output it
 * rests on. A snapshot first resolves the folder, then runs status and two numstat diffs, parses
 * their text, and last reads the untracked files' line counts and the branch. That order matters,
 * since the last step needs the entries parsed from the status output. Work that blocks is handed
 * to the pool, and the coroutines take their arguments by value so that these outlive each
 * suspension. Sums saturate instead of wrapping.
 */
#include "commands/filesystem/git/git_ops/status.hpp"

#include "commands/filesystem/git/git_ops/pool.hpp"
#include "commands/filesystem/git/git_ops/untracked_stats.hpp"
#include "utils/git/commands.hpp"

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
    // Numstat output has no records for untracked files, so their lines are counted apart and
    // added to the diff totals later.
    std::uint64_t untracked_lines = 0;
    std::optional<std::string> branch;
};

// The branch is git's to read, on the repository the runs used; the line
// counts are file reads, on the pool.
async::Task<LocalReads> local_reads(fs::path root, std::vector<StatusEntry> entries,
                                    std::optional<utils::git::PinnedRepository> repository) {
    // The two reads run one after the other: the branch is asked for once the line counts are
    // back. The lambda copies `root`, because the branch read below still needs it and moves it
    // away.
    LocalReads reads;
    reads.untracked_lines = co_await async::spawn_blocking([root, entries = std::move(entries)] {
        return untracked_stats::count_untracked_text_line_additions(root, entries);
    });
    if (auto branch = co_await read_current_branch(std::move(root), std::move(repository)))
        reads.branch = std::move(*branch);
    co_return reads;
}

// Keyed by no more than its folder: the status entries it reads are many.
PoolJob<LocalReads> start_local_reads(fs::path root, std::vector<StatusEntry> entries,
                                      std::optional<utils::git::PinnedRepository> repository) {
    // The key is made in a statement of its own, before `root` is moved into the task; within one
    // call the move could come first.
    auto key = lone_key(root.native());
    return start_job(std::move(key), local_reads(std::move(root), std::move(entries), std::move(repository)));
}

// The project's canonical folder when it is a repository's top, none when
// not: every folder on the way is a stat, made on the pool
// (run_file_work). The workspace listing asks it of every worktree its
// records name.
async::Task<PoolOutcome<GitResult<std::optional<fs::path>>>> snapshot_root(std::string project_directory) {
    // Copied before the lambda takes the original by move. The result has three layers: the pool's
    // own outcome, then an error in resolving the folder, then an empty optional for a folder that
    // resolves but is not a repository's top.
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
    // Compares against the room left above `b`, so the test itself cannot wrap; the plain sum is
    // formed just when it fits.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::uint64_t> parse_numstat_count(std::string_view field) {
    if (field.starts_with('+')) field.remove_prefix(1);
    // Checked after the sign is dropped, so a lone "+" is refused like an empty field.
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as an unsigned overflow would wrap unnoticed. The largest
        // value is 18446744073709551615: with 1844674407370955161 read so far, a next digit 5
        // still fits, while 6 lowers the bound to 1844674407370955160 and gives none.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// The NUL-terminated fields of a -z output, the last one's NUL optional.
class Fields {
public:
    explicit Fields(std::string_view output) : rest_(output) {}
    // Hands out views into the output, which must outlive them. "a\0b" and "a\0b\0" both give "a",
    // "b" and then none, while an empty field between two NULs comes back as an empty view, not as
    // the end.
    std::optional<std::string_view> next() {
        if (rest_.empty()) return std::nullopt;
        const auto end = rest_.find('\0');
        const std::string_view field = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return field;
    }

private:
    std::string_view rest_;
};

bool is_rename_or_copy(char code) { return code == 'R' || code == 'C'; }

} // namespace

ParsedStatus parse_status(std::string_view output) {
    ParsedStatus parsed;
    Fields fields(output);
    while (const auto record = fields.next()) {
        // The shortest record is two columns, a blank and one byte of name. For " M a.txt" the
        // columns are ' ' and 'M', and the name starts at offset 3.
        if (record->size() < 4 || (*record)[2] != ' ') continue;
        StatusEntry entry{(*record)[0], (*record)[1], std::string(record->substr(3)), std::nullopt};
        // The name it came from is a field of its own, after the new one.
        if (is_rename_or_copy(entry.index) || is_rename_or_copy(entry.work_tree)) {
            // Taken from the same reader, so that the loop does not mistake the old name for the
            // next record. "R  new\0old\0" is thus one entry, with `path` "new" and `old_path`
            // "old".
            const auto old_path = fields.next();
            if (!old_path || old_path->empty()) continue;
            entry.old_path = std::string(*old_path);
        }
        if (entry.untracked()) {
            ++parsed.untracked_count;
        } else {
            // The columns count separately: "MM" raises both counts for one entry, so staged plus
            // unstaged may exceed the number of entries.
            if (entry.index != ' ') ++parsed.staged_count;
            if (entry.work_tree != ' ') ++parsed.unstaged_count;
        }
        parsed.entries.push_back(std::move(entry));
    }
    return parsed;
}

std::string status_line(const StatusEntry& entry) {
    // The braces build a string of three characters. A staged rename from a to b reads "R  a ->
    // b": its second column is a blank, followed by the separating one.
    std::string line{entry.index, entry.work_tree, ' '};
    if (entry.old_path) line.append(*entry.old_path).append(" -> ");
    line.append(entry.path);
    return line;
}

std::vector<std::string> status_lines(std::span<const StatusEntry> entries) {
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const auto& entry : entries) lines.push_back(status_line(entry));
    return lines;
}

// The entries are views into `output` and are valid just as long as its text is. A plain record is
// "3\t1\ta.txt"; a rename is "3\t1\t" followed by the fields "old" and "new". A tab inside a name
// is kept, since the search stops at the second one.
std::vector<NumstatEntry> parse_numstat(std::string_view output) {
    std::vector<NumstatEntry> entries;
    Fields fields(output);
    while (const auto record = fields.next()) {
        const auto first_tab = record->find('\t');
        if (first_tab == std::string_view::npos) continue;
        const auto second_tab = record->find('\t', first_tab + 1);
        if (second_tab == std::string_view::npos) continue;
        NumstatEntry entry{record->substr(0, first_tab), record->substr(first_tab + 1, second_tab - first_tab - 1),
                           record->substr(second_tab + 1)};
        // A rename or copy leaves the name empty and gives the old name and
        // the new one as two fields after it.
        if (entry.path.empty()) {
            const auto old_path = fields.next();
            const auto new_path = fields.next();
            // A missing name means that the fields have run out, so there is nothing further to
            // parse.
            if (!old_path || !new_path) break;
            entry.path = *new_path;
        }
        if (entry.path.empty()) continue;
        entries.push_back(entry);
    }
    return entries;
}

std::pair<std::uint64_t, std::uint64_t> parse_numstat_totals(std::string_view output) {
    std::uint64_t added = 0;
    std::uint64_t deleted = 0;
    for (const auto& entry : parse_numstat(output)) {
        // A "-" in either field skips the whole record; otherwise each count is read on its own,
        // and an unreadable one does not discard the other.
        if (entry.added == "-" || entry.deleted == "-") continue;
        if (auto n = parse_numstat_count(entry.added)) added = saturating_add(added, *n);
        if (auto n = parse_numstat_count(entry.deleted)) deleted = saturating_add(deleted, *n);
    }
    return {added, deleted};
}

std::size_t snapshot_line_limit(std::optional<std::uint64_t> max_lines) {
    // A request for 1000 gives 400, 50 stays 50, and 0 is kept as 0, which shows no lines; the
    // default stands in just for an absent limit.
    return static_cast<std::size_t>(max_lines ? std::min(*max_lines, kMaxLineLimit) : kDefaultLineLimit);
}

async::Task<GitResult<StatusOutputs>> run_status_and_numstat(GitPlace place, std::string join_failure,
                                                             std::shared_ptr<platform::async::HeldForWork> held) {
    // Queued at once in the repository's lane, so that a second snapshot
    // asked meanwhile joins all three. Joined by name, they find renames by
    // one rule (view_rules): no option here may override it.
    auto status_job = start_git_run(place, {"status", "--porcelain", "-z", "--untracked-files=all"});
    auto staged_job = start_git_run(place, {"diff", "--cached", "--numstat", "-z"});
    auto unstaged_job = start_git_run(place, {"diff", "--numstat", "-z"});
    // The first failure is the answer: the jobs not yet run leave the lane
    // unrun with their last caller.
    StatusOutputs outputs;
    // Awaited in the order queued, so with several failures the status run's error comes before
    // those of the diffs. `held` is passed by copy because each of the three waits needs it. An
    // error of the wait itself gets the `join_failure` prefix; one from extract_stdout goes
    // through CO_TRY without it.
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
    std::optional<utils::git::PinnedRepository> repository, std::shared_ptr<async::HeldForWork> held) {
    // The layers of snapshot_root come off in turn: a pool failure is given the folder's name, a
    // resolving error goes through CO_TRY, and an empty optional answers with a default snapshot
    // before Git is run.
    auto resolved = co_await snapshot_root(project_directory);
    if (!resolved)
        co_return std::unexpected(fmt::format("Failed to resolve project directory '{}': {}",
                                              error::cap_input(project_directory), resolved.error()));
    const auto found = CO_TRY(std::move(*resolved));
    if (!found) co_return GitStatusSnapshotResponse{};
    // Refers into `found`, which lives in the coroutine's frame and so stays valid across the
    // waits below.
    const fs::path& root = *found;
    const std::size_t limit = snapshot_line_limit(max_lines);

    // `repository` is copied here, since the branch read must use the same one; it is moved at its
    // last use, below.
    auto ran = co_await run_status_and_numstat(GitPlace(git_project_dir_string(root), repository),
                                               "Failed to spawn git status/numstat commands", std::move(held));
    const StatusOutputs outputs = CO_TRY(std::move(ran));
    const ParsedStatus parsed = parse_status(outputs.status);
    const auto [staged_added, staged_deleted] = parse_numstat_totals(outputs.staged_numstat);
    const auto [unstaged_added, unstaged_deleted] = parse_numstat_totals(outputs.unstaged_numstat);

    // The entries are copied, not moved, because the counts and lines of the snapshot are still
    // taken from `parsed` afterwards.
    auto reads_job = start_local_reads(root, parsed.entries, std::move(repository));
    auto reads = co_await finish(std::move(reads_job));
    if (!reads) co_return std::unexpected(fmt::format("Failed to spawn git status/numstat commands: {}", reads.error()));

    GitStatusSnapshotResponse snapshot;
    snapshot.is_git_repo = true;
    snapshot.branch = std::move(reads->branch);
    // Counts the full list, not the lines shown: 450 entries under a limit of 400 report 450 here
    // and give 400 lines.
    snapshot.changed_files_count = parsed.entries.size();
    snapshot.staged_count = parsed.staged_count;
    snapshot.unstaged_count = parsed.unstaged_count;
    snapshot.untracked_count = parsed.untracked_count;
    // With 3 lines staged, 2 unstaged and 10 in untracked files this is 15. A file changed in both
    // places contributes both of its diffs.
    snapshot.lines_added = saturating_add(saturating_add(staged_added, unstaged_added), reads->untracked_lines);
    snapshot.lines_deleted = saturating_add(staged_deleted, unstaged_deleted);
    // The length is clamped first, as `first` on a span must not be asked for more elements than
    // it has.
    snapshot.lines = status_lines(std::span(parsed.entries).first(std::min(parsed.entries.size(), limit)));
    co_return snapshot;
}

} // namespace tovalo::commands::filesystem::git::git_ops::status
