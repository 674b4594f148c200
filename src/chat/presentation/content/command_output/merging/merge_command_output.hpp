// A shell command's rows folded together: duplicate call rows of one tool call
// into one, each lone call with its preferred output capture, and outputs
// that were absorbed or lost to a better capture dropped.
#pragma once

#include "chat/presentation/models/blocks/blocks.hpp"
#include "chat/presentation/models/blocks/file_reference.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::content::command_output::merging {

inline constexpr std::string_view kCommandCallCanonicalizationLogTarget =
    "app::chat::presentation::content::command_output::merging::steps::merge_command_output_blocks::"
    "command_call_canonicalization";

// Merges by exact path into `target`: a new path is appended, a known one
// without any location takes the incoming one's when that has one.
void merge_file_references(std::vector<presentation::models::blocks::ChatPresentationFileReference>& target,
                           const std::vector<presentation::models::blocks::ChatPresentationFileReference>& incoming);

// The block's references become those of the activities at `positions`, in
// order, then its own merged in. Nothing for no positions or a message block.
void merge_output_file_references(presentation::models::blocks::ChatPresentationBlock& block,
                                  std::span<const presentation::models::blocks::ChatPresentationBlock> blocks,
                                  std::span<const std::size_t> positions);

std::vector<presentation::models::blocks::ChatPresentationBlock> merge_command_output_blocks(
    std::vector<presentation::models::blocks::ChatPresentationBlock> blocks);

} // namespace tovalo::chat::presentation::content::command_output::merging
