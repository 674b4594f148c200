// Folding porcelain status entries and numstat output into one record per
// changed path.
#pragma once

#include "commands/filesystem/git/git_ops/status.hpp"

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

// Keyed by the file's name, as Git keeps it.
using DiffFileMap = std::map<std::string, DiffFileAccumulator, std::less<>>;

// The status word of a status code: "?" untracked, "A" added, "C" copied,
// "D" deleted, "R" renamed, "T" type_changed, "U" unmerged, else modified.
std::string_view status_for_code(char code);

void apply_status_entry(const status::StatusEntry& entry, DiffFileMap& files);
// The records of "git diff --numstat -z" output, each under its file's new name.
void apply_numstat(std::string_view output, DiffFileMap& files);

} // namespace tovalo::commands::filesystem::git::git_ops::summary
