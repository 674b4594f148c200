// One canonical form of a file change, whichever way it reached the program
// (absolute or relative paths, backslashes), and the wording of its row.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "chat/presentation/models/blocks/activity.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

// The workspace-relative form of a path that looks like a workspace path;
// none when it does not, or normalises to nothing.
std::optional<std::string> normalized_tracked_path(std::string_view path, const std::optional<std::string>& workspace);

// `normalized_path` is the normalised effective path (the move path of a
// move). A move path that does not normalise turns the move into a plain
// update. The diff's header lines get the normalised paths.
contracts::ChatFileChange canonicalize_file_change(const contracts::ChatFileChange& change,
                                                   std::string_view normalized_path,
                                                   const std::optional<std::string>& workspace);

// In the "diff --git ", "--- " and "+++ " lines before the first hunk, every
// received text of `replacements` is replaced by its normalised text, pair
// after pair; the rest of the diff, line endings included, stays as it is.
std::string diff_with_canonical_header(std::string_view diff,
                                       const std::vector<std::pair<std::string, std::string>>& replacements);

struct FileChangeText {
    std::string title;
    std::string name;  // last component of the canonical path
    std::optional<std::string> subtitle;
    models::blocks::ChatPresentationTextStyle subtitle_style = models::blocks::ChatPresentationTextStyle::Plaintext;

    bool operator==(const FileChangeText&) const = default;
};

// "Created", "Deleted", "Edited" or "Renamed" with the name; the folder as
// subtitle, or for a move "old → new" (the names when the folder stays).
FileChangeText file_change_text(const contracts::ChatFileChange& received, const contracts::ChatFileChange& canonical,
                                const std::optional<std::string>& workspace);

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
