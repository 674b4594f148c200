// The reports of one patch (requested, in progress, finished) folded into one
// row that stays where the first report appeared and shows the most advanced.
#pragma once

#include "chat/presentation/models/blocks/blocks.hpp"
#include "chat/presentation/timeline/actions.hpp"

#include <vector>

namespace tovalo::chat::presentation::models::merging {

// The same non-blank patch call id (trimmed), the same path byte for byte and
// the same change kind (for updates, the same move target or none on both).
bool same_patch_call_and_target(const timeline::actions::ChatPresentationPatchAction& a,
                                const timeline::actions::ChatPresentationPatchAction& b);

// A later report wins by status rank, then by a longer diff, then by a
// timestamp not earlier; the merged row keeps the first report's id, turn,
// source order and timestamp.
std::vector<blocks::ChatPresentationBlock> merge_patch_lifecycle_blocks(std::vector<blocks::ChatPresentationBlock> blocks);

} // namespace tovalo::chat::presentation::models::merging
