/*
 * Turns a project's file listing into completion candidates. The root is resolved, the listing
 * awaited, and one pool job then checks each path on disk and derives the folders above it. A map
 * keyed by the path text removes duplicates and sets the final order. A failed resolution or
 * listing ends the task with its error, while a file that cannot be examined is merely dropped.
 */
#include "commands/filesystem/project/project_files/candidates.hpp"

#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "utils/filesystem/operations.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include <sys/stat.h>

namespace tovalo::commands::filesystem::project::project_files {

namespace fs = std::filesystem;
namespace async = platform::async;

namespace {

std::vector<ProjectFilePathCandidate> candidates_of(const fs::path& root, const std::vector<fs::path>& listed) {
    std::map<std::string, ProjectFilePathCandidate> candidates;
    for (const auto& relative : listed) {
        const fs::path absolute = root / relative;
        struct stat st {};
        // Gone since the listing, a dangling link, no permission: not offered.
        if (::stat(absolute.c_str(), &st) != 0) continue;
        // Done after the check above, so a folder whose listed files are all gone is not offered.
        add_directory_path_candidates(candidates, relative);
        std::string key = platform::text::from_utf8_lossy(relative.native());
        // Overwrites, unlike the folder insertion: a file wins over a folder candidate with the
        // same text. Raw names that decode to the same text end up as one candidate.
        candidates.insert_or_assign(key, ProjectFilePathCandidate{key, utils::filesystem::is_binary_file_fast(absolute), false});
    }
    std::vector<ProjectFilePathCandidate> out;
    out.reserve(candidates.size());
    for (auto& [key, candidate] : candidates) out.push_back(std::move(candidate));
    return out;
}

// One blocking job for all the checks, so that a listing of many thousand
// files does not hold a runtime worker.
async::Task<std::vector<ProjectFilePathCandidate>> candidates_on_pool(fs::path root, std::vector<fs::path> listed) {
    return async::spawn_blocking(
        [root = std::move(root), listed = std::move(listed)] { return candidates_of(root, listed); });
}

} // namespace

std::string to_json_text(const std::vector<ProjectFilePathCandidate>& candidates) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& c : candidates) {
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        row["path"] = c.path;
        row["isBinary"] = c.is_binary;
        row["isDirectory"] = c.is_directory;
        out.push_back(std::move(row));
    }
    return platform::json::dump(out);
}

void add_directory_path_candidates(std::map<std::string, ProjectFilePathCandidate>& candidates,
                                   const fs::path& relative) {
    // For "a/b/c.txt" this adds "a/b", then "a", and stops at the empty parent.
    for (fs::path ancestor = relative.parent_path(); !ancestor.empty(); ancestor = ancestor.parent_path()) {
        std::string text = platform::text::from_utf8_lossy(ancestor.native());
        if (!text.empty()) candidates.try_emplace(text, ProjectFilePathCandidate{text, false, true});
        // The parent of "/" is "/" itself, so an absolute path would otherwise loop for ever.
        if (ancestor == ancestor.parent_path()) break;
    }
}

async::Task<ListingResult<std::vector<ProjectFilePathCandidate>>> list_project_file_path_candidates(
    std::string project_directory) {
    auto root = canonical_project_path(project_directory);
    if (!root) co_return std::unexpected(std::move(root).error());
    auto listed = co_await workspace_files_in_directory(*root, std::nullopt);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    // The root was copied into the listing call above, so it can be moved here, at its last use.
    auto candidates = co_await candidates_on_pool(std::move(*root), std::move(*listed));
    co_return candidates;
}

} // namespace tovalo::commands::filesystem::project::project_files
