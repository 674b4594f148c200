// Folding porcelain status lines and numstat output into one record per
// changed path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::filesystem::git::git_ops::summary {

struct DiffFileAccumulator {
    std::string path;
    std::string status; // empty until a status line sets it
    std::optional<std::string> old_path;
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;
    bool binary = false;
    bool stats_incomplete = false;

    bool operator==(const DiffFileAccumulator&) const = default;
};

// Keyed by the path text as Git printed it (quoted paths keep their quotes).
using DiffFileMap = std::map<std::string, DiffFileAccumulator, std::less<>>;

// The status word of a status code: "?" untracked, "A" added, "C" copied,
// "D" deleted, "R" renamed, "T" type_changed, "U" unmerged, else modified.
std::string_view status_for_code(char code);

void apply_status_line(std::string_view line, DiffFileMap& files);
void apply_numstat_lines(std::string_view output, DiffFileMap& files);
// The new path of a numstat path field: brace groups and "old => new" reduced.
std::string numstat_new_path(std::string_view field);

} // namespace tovalo::commands::filesystem::git::git_ops::summary
