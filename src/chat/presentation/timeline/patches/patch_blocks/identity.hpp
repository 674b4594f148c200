// Row ids of file change rows, made from the change itself so that the live
// row and the history row of one change carry the same id.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "chat/contracts/timeline_entry.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

// "%", "-", "/", ":" and "\" percent-escaped; everything else as it is.
std::string stable_id_segment(std::string_view text);

// "add-", "delete-", "update-" or "update-to-{move path}-", then the path.
std::string stable_file_change_target(const contracts::ChatFileChange& change);

// "patch-call::{call id}::file-change::{target}" with a call id (given only
// when not blank), else "{entry id}::file-change::{index}-{target}"; the index
// counts every change of the patch, skipped ones included.
std::string patch_block_id(const contracts::ChatTimelineEntry& entry, const std::optional<std::string>& patch_call_id,
                           std::size_t index, const contracts::ChatFileChange& change);

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
