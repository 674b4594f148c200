// The one order in which the rows of a timeline are shown.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <vector>

namespace tovalo::chat::presentation::models::timeline_blocks {

// By timestamp, then source order, then the type name and the id byte by byte
// (as the text type, NUL, id would compare); equal rows keep their order.
void sort_timeline_blocks(std::vector<ChatTimelineBlock>& rows);

} // namespace tovalo::chat::presentation::models::timeline_blocks
