// The metadata of one project file as the file tree, the path candidates and
// the remote API's file listings show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::runtime {

struct ProjectFileInfo {
    std::string path;          // relative to the project root; invalid UTF-8 replaced
    std::string relative_path; // the same text as `path`
    std::string name;          // final component; empty when there is none
    std::optional<std::string> extension; // ASCII-lower-cased
    std::string file_type;     // "binary", "javascript", ..., "image" or "file"
    std::uint64_t size = 0;    // 0 unless a regular file
    std::int64_t modified_at = 0; // milliseconds since the Unix epoch
    std::optional<std::uint64_t> line_count;
    bool is_binary = false;
    bool is_directory = false;
    bool is_hidden = false;    // the name begins with "."

    bool operator==(const ProjectFileInfo&) const = default;
};

} // namespace tovalo::runtime
