// The timeline entries of one conversation made into its presentation: blocks
// per entry, the related rows folded together, rows that show nothing
// dropped, and every shell command's display finished.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "chat/presentation/content/files/path_resolver/workspace_path_resolver.hpp"
#include "chat/presentation/models/blocks/blocks.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::models::builders {

blocks::ChatPresentation build_chat_presentation(const std::vector<contracts::ChatTimelineEntry>& entries,
                                                 const std::optional<std::string>& project_directory);

// The blocks the same pipeline gives for this one entry alone.
std::vector<blocks::ChatPresentationBlock> build_entry_presentation_blocks(
    const contracts::ChatTimelineEntry& entry, const std::optional<std::string>& project_directory);

// File attachments get the folder shown under them; others lose theirs.
std::vector<contracts::ChatTimelineAttachment> attachments_with_display_folder(
    std::vector<contracts::ChatTimelineAttachment> attachments, const std::optional<std::string>& project_directory);

// The blocks of one entry, before any merge; they all carry the entry's
// source order and turn.
std::vector<blocks::ChatPresentationBlock> build_blocks_for_entry(
    const contracts::ChatTimelineEntry& entry, const std::optional<std::string>& project_directory,
    const std::optional<content::files::path_resolver::WorkspacePathResolver>& resolver);

// Activity entries: file change rows, updated-file rows, or one generic row.
std::vector<blocks::ChatPresentationBlock> build_activity_blocks(
    const contracts::ChatTimelineEntry& entry, const std::optional<std::string>& project_directory,
    const std::optional<content::files::path_resolver::WorkspacePathResolver>& resolver);

// Whether a block shows anything.
bool is_renderable_presentation_block(const blocks::ChatPresentationBlock& block);
bool has_activity_payload(const blocks::ChatPresentationActivity& activity);

} // namespace tovalo::chat::presentation::models::builders
