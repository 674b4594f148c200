// Added and removed line counts of one file change, as its patch row shows
// them: from the diff's line bodies, or from its hunk headers when the diff
// carries none (an added or deleted file reported without its lines).
#pragma once

#include "chat/contracts/timeline.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

// Both counters stop at the largest unsigned 32-bit value.
struct ChangeStats {
    std::uint32_t added = 0;
    std::uint32_t removed = 0;

    bool operator==(const ChangeStats&) const = default;
};

// Lines beginning with "+" or "-", file header lines ("+++", "---") left out.
ChangeStats count_change_stats(std::string_view diff);

// The line count of one side of a hunk header ("@@ -1,7 +0,0 @@"): `marker`
// is '-' for the old side, '+' for the new one. None for a line that is no
// hunk header or whose start is not a number; a missing or unreadable count
// is 1, and a range starting at 0 is empty.
std::optional<std::uint32_t> hunk_range_count(std::string_view line, char marker);

// `count_change_stats`, else the hunk headers' new side for an added file and
// their old side for a deleted one.
ChangeStats count_file_change_stats(const contracts::ChatFileChange& change);

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
