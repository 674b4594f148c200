// The complete list of a project's files and of the folders that hold them,
// which the composer offers as completions when the user mentions a path.
#pragma once

#include "commands/filesystem/project/project_files/tree.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::project::project_files {

// Keys in order: "path", "isBinary", "isDirectory".
struct ProjectFilePathCandidate {
    std::string path; // relative to the project directory, "/"-separated
    bool is_binary = false;
    bool is_directory = false;

    bool operator==(const ProjectFilePathCandidate&) const = default;
};

std::string to_json_text(const std::vector<ProjectFilePathCandidate>& candidates);

// A folder candidate for every ancestor of `relative` (the top level
// excepted); existing candidates are kept as they are.
void add_directory_path_candidates(std::map<std::string, ProjectFilePathCandidate>& candidates,
                                   const std::filesystem::path& relative);

// Every listed file that still exists, and its folders, in byte order of path.
platform::async::Task<ListingResult<std::vector<ProjectFilePathCandidate>>> list_project_file_path_candidates(
    std::string project_directory);

} // namespace tovalo::commands::filesystem::project::project_files
