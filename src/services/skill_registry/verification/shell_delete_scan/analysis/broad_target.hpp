// Whether a delete operand denotes a broad root: the file-system root or the
// home directory, also through globs, "..", quotes and $HOME.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::broad_target {

struct PathDepth {
    std::size_t depth = 0;
    bool escapes = false;  // a ".." went above the start

    bool operator==(const PathDepth&) const = default;
};

bool word_is_broad_root_target(std::string_view text);

PathDepth relative_path_depth(std::string_view text);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::broad_target
