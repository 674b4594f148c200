// The rows of an agent's patch: one "patch" row per changed file, with its
// line counts and a "show-patch" action holding the canonical change.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "chat/presentation/models/blocks/activity.hpp"
#include "chat/presentation/models/blocks/blocks.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

struct FileChangeBlocksRequest {
    const contracts::ChatTimelineEntry& entry;  // its patch, id and timestamp
    std::optional<std::string> body;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> project_root;
    std::optional<models::blocks::ChatPresentationActivityLifecycle> lifecycle;
};

// None without a patch or when no change names a workspace path; changes that
// do not are left out silently, though they still count for the row ids.
std::optional<std::vector<models::blocks::ChatPresentationBlock>> build_file_change_blocks(
    const FileChangeBlocksRequest& request);

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
