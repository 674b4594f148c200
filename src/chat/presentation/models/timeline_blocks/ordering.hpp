// The one order in which the rows of a timeline are shown.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <string>
#include <vector>

namespace tovalo::chat::presentation::models::timeline_blocks {

// By timestamp, then source order, then the type name and the id byte by byte
// (as the text type, NUL, id would compare); equal rows keep their order.
void sort_timeline_blocks(std::vector<ChatTimelineBlock>& rows);

// The row's type name, one NUL, its id: the same text the live overlay stores
// as a block's "identityKey", so saved rows and overlay blocks match by it.
std::string timeline_block_identity_key(const ChatTimelineBlock& block);

} // namespace tovalo::chat::presentation::models::timeline_blocks
