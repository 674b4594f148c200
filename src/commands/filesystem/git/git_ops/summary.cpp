/*
 * Merges what status entries and numstat records say about a file into one map record, created by
 * whichever mentions the path first. Flags are set and not cleared, and line counts add up, so
 * staged and unstaged output can be applied to the same map one after the other.
 */
#include "commands/filesystem/git/git_ops/summary.hpp"

namespace tovalo::commands::filesystem::git::git_ops::summary {

namespace {

// `initial_status` counts for a new record alone; an existing one keeps its word. The reference
// stays valid through later insertions, as map nodes do not move.
DiffFileAccumulator& entry_for(DiffFileMap& files, std::string_view path, std::string_view initial_status) {
    auto it = files.find(path);
    if (it == files.end()) {
        DiffFileAccumulator fresh;
        fresh.path = std::string(path);
        fresh.status = std::string(initial_status);
        // The key is copied from `fresh.path` before the record is moved, because a pair builds
        // its first member first.
        it = files.emplace(fresh.path, std::move(fresh)).first;
    }
    return it->second;
}

} // namespace

std::string_view status_for_code(char code) {
    switch (code) {
    case '?': return "untracked";
    case 'A': return "added";
    case 'C': return "copied";
    case 'D': return "deleted";
    case 'R': return "renamed";
    case 'T': return "type_changed";
    case 'U': return "unmerged";
    default: return "modified";
    }
}

void apply_status_entry(const status::StatusEntry& entry, DiffFileMap& files) {
    DiffFileAccumulator& file = entry_for(files, entry.path, "");
    const char x = entry.index;
    const char y = entry.work_tree;
    // The staged column wins when it is set: "AM" gives "added", " D" gives "deleted".
    const char code = x == ' ' ? y : x;
    if (file.status.empty()) file.status = std::string(status_for_code(code));
    if (entry.untracked()) {
        file.unstaged = true;
        file.untracked = true;
    } else {
        if (x != ' ') file.staged = true;
        if (y != ' ') file.unstaged = true;
        // A later entry for the same path may tell more than "modified".
        if (file.status == "modified") file.status = std::string(status_for_code(code));
    }
    if (entry.old_path) file.old_path = *entry.old_path;
}

void apply_numstat(std::string_view output, DiffFileMap& files) {
    for (const auto& entry : status::parse_numstat(output)) {
        DiffFileAccumulator& file = entry_for(files, entry.path, "modified");
        if (entry.added == "-" || entry.deleted == "-") {
            file.binary = true;
            continue;
        }
        if (auto n = status::parse_numstat_count(entry.added)) file.additions = status::saturating_add(file.additions, *n);
        if (auto n = status::parse_numstat_count(entry.deleted))
            file.deletions = status::saturating_add(file.deletions, *n);
    }
}

} // namespace tovalo::commands::filesystem::git::git_ops::summary
