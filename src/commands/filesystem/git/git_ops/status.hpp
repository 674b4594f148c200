// The compact Git status of a project and the parsers of porcelain status and
// numstat output (their -z forms) that it shares with the other Git views.
#pragma once

#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_types.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::commands::filesystem::git::git_ops::status {

// One record of "git status --porcelain -z": the two status columns and the
// name as Git keeps it, with the name it came from for a rename or copy.
struct StatusEntry {
    char index = ' ';
    char work_tree = ' ';
    std::string path;
    std::optional<std::string> old_path;

    bool untracked() const { return index == '?' && work_tree == '?'; }
    bool operator==(const StatusEntry&) const = default;
};

struct ParsedStatus {
    std::vector<StatusEntry> entries;
    std::uint64_t staged_count = 0;   // first column not a blank ("??" excluded)
    std::uint64_t unstaged_count = 0; // second column not a blank ("??" excluded)
    std::uint64_t untracked_count = 0;
};

// Status columns are read as bytes; a record too short for its columns and a
// rename or copy without the name it came from are left out.
ParsedStatus parse_status(std::string_view output);
// The line a view shows of an entry: "XY path", "XY old -> path" for a rename
// or copy, each name as it is.
std::string status_line(const StatusEntry& entry);
std::vector<std::string> status_lines(std::span<const StatusEntry> entries);

// One record of "git diff --numstat -z": the two count fields as printed
// ("-" for a binary file) and the file's name, its new one for a rename or copy.
struct NumstatEntry {
    std::string_view added;
    std::string_view deleted;
    std::string_view path;
};
// Records without their two tabs or their name are left out.
std::vector<NumstatEntry> parse_numstat(std::string_view output);
// Added and deleted totals; binary records and unreadable fields add nothing,
// sums stop at the largest value.
std::pair<std::uint64_t, std::uint64_t> parse_numstat_totals(std::string_view output);

// A count of numstat output: unsigned decimal, one leading "+" allowed; none
// for anything else or an overflow.
std::optional<std::uint64_t> parse_numstat_count(std::string_view field);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The line limit of a snapshot: `max_lines` capped at 400, 120 when absent.
std::size_t snapshot_line_limit(std::optional<std::uint64_t> max_lines);

// The outputs of the three runs a snapshot and a diff detail read, in Git's
// NUL-separated forms, where a name is its bytes and never quoted: the
// porcelain status with every untracked file, the staged and the unstaged
// numstat diffs, all finding renames by the user's rule (view_rules). The
// runs proceed together; a pool
// task that ends without a result fails with "{join_failure}: {}". `held` is
// put down while the caller waits for each run.
struct StatusOutputs {
    std::string status;
    std::string staged_numstat;
    std::string unstaged_numstat;
};
platform::async::Task<GitResult<StatusOutputs>> run_status_and_numstat(
    GitPlace place, std::string join_failure, std::shared_ptr<platform::async::HeldForWork> held = nullptr);

// Branch, counts and the first status lines of the project. A directory that
// is not itself a repository answers an empty snapshot, not an error. With
// `repository`, the runs go to that repository alone; `held` is put down
// while they wait.
platform::async::Task<GitResult<git_types::GitStatusSnapshotResponse>> get_git_status_snapshot(
    std::string project_directory, std::optional<std::uint64_t> max_lines,
    std::optional<utils::git::PinnedRepository> repository = std::nullopt,
    std::shared_ptr<platform::async::HeldForWork> held = nullptr);

} // namespace tovalo::commands::filesystem::git::git_ops::status
