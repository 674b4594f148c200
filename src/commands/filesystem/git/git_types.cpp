/*
 * Turns the Git view records into JSON. One builder per record fills an ordered object, so the
 * keys leave in the order of the assignments, and the text functions at the end dump that same
 * object, which keeps text and value forms from drifting apart. The status snapshot is offered as
 * text only, so its builder stays private here.
 */
#include "commands/filesystem/git/git_types.hpp"

#include "platform/json/json.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::filesystem::git::git_types {

namespace pj = platform::json;
using Ordered = nlohmann::ordered_json;

namespace {

Ordered build(const GitStatusSnapshotResponse& v) {
    Ordered out = Ordered::object();
    out["isGitRepo"] = v.is_git_repo;
    // The key is written even when there is no branch, so a reader finds the same set of keys in
    // each answer.
    out["branch"] = pj::nullable<Ordered>(v.branch);
    out["changedFilesCount"] = v.changed_files_count;
    out["stagedCount"] = v.staged_count;
    out["unstagedCount"] = v.unstaged_count;
    out["untrackedCount"] = v.untracked_count;
    out["linesAdded"] = v.lines_added;
    out["linesDeleted"] = v.lines_deleted;
    out["lines"] = v.lines;
    return out;
}

} // namespace

Ordered to_ordered_json(const GitDiffFileSummaryResponse& v) {
    Ordered out = Ordered::object();
    out["path"] = v.path;
    out["oldPath"] = pj::nullable<Ordered>(v.old_path);
    out["status"] = v.status;
    out["staged"] = v.staged;
    out["unstaged"] = v.unstaged;
    out["untracked"] = v.untracked;
    out["additions"] = v.additions;
    out["deletions"] = v.deletions;
    out["binary"] = v.binary;
    out["statsIncomplete"] = v.stats_incomplete;
    return out;
}

Ordered to_ordered_json(const GitDiffDetailResponse& v) {
    Ordered out = Ordered::object();
    out["branch"] = pj::nullable<Ordered>(v.branch);
    out["statusSummary"] = v.status_summary;
    Ordered files = Ordered::array();
    // Each file goes through the overload above, so a key added to a file summary shows up here
    // too. The order of the record's list is kept.
    for (const auto& file : v.files) files.push_back(to_ordered_json(file));
    out["files"] = std::move(files);
    // Copied from the record, not counted from the array, so whoever fills the record must keep
    // the count, the list and the flag consistent.
    out["totalFiles"] = v.total_files;
    out["truncated"] = v.truncated;
    return out;
}

Ordered to_ordered_json(const GitFileDiffPatchResponse& v) {
    Ordered out = Ordered::object();
    out["path"] = v.path;
    out["stagedPatch"] = v.staged_patch;
    out["unstagedPatch"] = v.unstaged_patch;
    out["truncated"] = v.truncated;
    return out;
}

std::string to_json_text(const GitStatusSnapshotResponse& value) { return pj::dump(build(value)); }
std::string to_json_text(const GitDiffFileSummaryResponse& value) { return pj::dump(to_ordered_json(value)); }
std::string to_json_text(const GitDiffDetailResponse& value) { return pj::dump(to_ordered_json(value)); }
std::string to_json_text(const GitFileDiffPatchResponse& value) { return pj::dump(to_ordered_json(value)); }

} // namespace tovalo::commands::filesystem::git::git_types
