// Live stream rows of timeline entries, one entry at a time: every entry gets
// a live source order, an agent reply becomes at most one reply row with the
// visible-text state its caller decides, every other entry the rows its
// presentation blocks give, with the entry's operation on its user rows.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::send::live::stream_blocks {

using presentation::models::timeline_blocks::ChatTimelineBlock;

inline constexpr std::string_view kStreamBlocksLogTarget = "app::chat::send::live::stream_blocks";

enum class ReplyTextVisibility : std::uint8_t {
    Visible,
    Hidden,
    // Visible when the reply holds a character that is not Unicode white space.
    FromText,
};

// A blank run id yields no rows (logged once per entry).
std::vector<ChatTimelineBlock> build_stream_timeline_blocks_for_entries(
    std::string_view run_id, std::vector<contracts::ChatTimelineEntry> entries,
    const std::optional<std::string>& project_directory, ReplyTextVisibility visibility);

} // namespace tovalo::chat::send::live::stream_blocks
