// The records the Git views answer with. Each is written as JSON with its keys
// in declared order: as text for the interface, as a value for the remote API.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::commands::filesystem::git::git_types {

// Keys: "isGitRepo", "branch", "changedFilesCount", "stagedCount",
// "unstagedCount", "untrackedCount", "linesAdded", "linesDeleted", "lines".
struct GitStatusSnapshotResponse {
    bool is_git_repo = false;
    std::optional<std::string> branch;
    std::uint64_t changed_files_count = 0;
    std::uint64_t staged_count = 0;
    std::uint64_t unstaged_count = 0;
    std::uint64_t untracked_count = 0;
    std::uint64_t lines_added = 0;
    std::uint64_t lines_deleted = 0;
    std::vector<std::string> lines;

    bool operator==(const GitStatusSnapshotResponse&) const = default;
};

// One changed path. Keys: "path", "oldPath", "status", "staged", "unstaged",
// "untracked", "additions", "deletions", "binary", "statsIncomplete".
struct GitDiffFileSummaryResponse {
    std::string path;
    std::optional<std::string> old_path;
    std::string status;
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
    bool binary = false;
    bool stats_incomplete = false;

    bool operator==(const GitDiffFileSummaryResponse&) const = default;
};

// Keys: "branch", "statusSummary", "files", "totalFiles", "truncated".
struct GitDiffDetailResponse {
    std::optional<std::string> branch;
    std::string status_summary;
    std::vector<GitDiffFileSummaryResponse> files;
    std::uint64_t total_files = 0;
    bool truncated = false;

    bool operator==(const GitDiffDetailResponse&) const = default;
};

// Keys: "path", "stagedPatch", "unstagedPatch", "truncated".
struct GitFileDiffPatchResponse {
    std::string path;
    std::string staged_patch;
    std::string unstaged_patch;
    bool truncated = false;

    bool operator==(const GitFileDiffPatchResponse&) const = default;
};

std::string to_json_text(const GitStatusSnapshotResponse& value);
std::string to_json_text(const GitDiffFileSummaryResponse& value);
std::string to_json_text(const GitDiffDetailResponse& value);
std::string to_json_text(const GitFileDiffPatchResponse& value);
nlohmann::ordered_json to_ordered_json(const GitDiffFileSummaryResponse& value);
nlohmann::ordered_json to_ordered_json(const GitDiffDetailResponse& value);
nlohmann::ordered_json to_ordered_json(const GitFileDiffPatchResponse& value);

} // namespace tovalo::commands::filesystem::git::git_types
