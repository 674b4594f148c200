// File tree rows in a form that reads well in a failed expectation.
#pragma once

#include "commands/filesystem/project/project_files/tree_entries.hpp"

#include <string>
#include <vector>

namespace tovalo::commands::filesystem::project::project_files {

using Lines = std::vector<std::string>;

// "d {path} {depth} {count or null}" for a directory, "f {path} {depth}" for a file.
inline Lines outline(const std::vector<ProjectFileTreeEntry>& rows) {
    Lines out;
    for (const auto& row : rows) {
        std::string line = (row.is_directory ? "d " : "f ") + row.path + " " + std::to_string(row.depth);
        if (row.is_directory)
            line += " " + (row.descendant_file_count ? std::to_string(*row.descendant_file_count) : "null");
        out.push_back(line);
    }
    return out;
}

} // namespace tovalo::commands::filesystem::project::project_files
