// File changes that Codex reports, as patch activities whose every file
// carries a complete diff in git's format: an added or deleted file may come
// as its whole content and an update as a bare hunk, and the interface needs
// self-describing diffs and the first changed line of each update.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::rows::patches {

// The "changes" of a file change item (an array of changes, or an object from
// path to change, taken in ascending key order) as a patch with the given id
// and status. None when there is no change or any one of them is malformed.
std::optional<chat::contracts::ChatActivityPatch> build_patch_from_event_changes(
    const nlohmann::json& changes, std::string id, const std::optional<std::string>& status);

// The diff of an added (deleted) file: a complete git diff as given, a hunk
// fragment under git headers, or the content as one hunk of added (removed) lines.
std::string build_add_diff(std::string_view path, std::string_view content);
std::string build_delete_diff(std::string_view path, std::string_view content);

// An update of `path`, moved to `move_path` when there is one.
chat::contracts::ChatFileChange build_update_change(std::string_view path, std::string_view diff,
                                                    const std::optional<std::string>& move_path);

// A hunk whose first line is a hunk header, or "---" and "+++" lines followed
// somewhere by a hunk header.
bool is_unified_diff_fragment(std::string_view text);

// The new-file start of the first hunk header that does not start at 0; none
// when a header's start is no number of 32 bits, or when there is no header.
std::optional<std::uint32_t> first_modified_line_number(std::string_view diff);

// The run of ASCII decimal digits at the start of `text` (possibly empty).
std::string_view leading_ascii_digits(std::string_view text);

} // namespace tovalo::agents::codex::rows::patches
