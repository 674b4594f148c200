// One presented page of a Codex thread's saved history, as "thread/items/list"
// handed it out: the rows in display order and the app-server's own cursor
// for the next older page.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::history::timeline::protocol {

using chat::presentation::models::timeline_blocks::ChatTimelineBlock;

// Largest "limit" a page request may ask for.
inline constexpr std::uint64_t kMaxProtocolPageSize = 100;

struct ProtocolTimelinePage {
    std::vector<ChatTimelineBlock> blocks;  // oldest first
    // The response's "nextCursor" when it was a string; "" is a real cursor.
    std::optional<std::string> next_cursor;
    std::uint64_t item_count = 0;  // elements of "data"
    bool has_older = false;         // exactly when next_cursor is present

    bool operator==(const ProtocolTimelinePage&) const = default;
};

} // namespace tovalo::agents::codex::history::timeline::protocol
