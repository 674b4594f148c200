// One row per file that an activity created, edited, renamed or deleted:
// "Edited main.rs" with its folder, opening the file, the activity's details
// as its detail pane.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "chat/presentation/content/files/file_refs/updated_file_ref.hpp"
#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/models/blocks/blocks.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::timeline::patches {

struct UpdatedFileActivityContext {
    const contracts::ChatTimelineEntry& entry;  // its id prefixes the row ids
    std::optional<std::string> details;         // the activity's details text
    std::optional<contracts::ChatLivePlan> live_plan;
    std::optional<contracts::ChatTimelineActivityKind> activity_kind;
    std::optional<std::string> tool_call_id;
    content::files::path_resolver::DisplayPathRoots roots;  // project directory and home
};

// The k-th row has the id "{entry id}::file-ref::{k}".
std::vector<models::blocks::ChatPresentationBlock> build_updated_file_reference_blocks(
    const std::vector<content::files::file_refs::UpdatedFileRef>& references,
    const UpdatedFileActivityContext& context);

} // namespace tovalo::chat::presentation::timeline::patches
