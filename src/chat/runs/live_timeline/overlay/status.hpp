// The "thinking" row that stands for a running run in its live timeline: when
// it started, and what it did last.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tovalo::chat::runs::live_timeline::overlay::status {

using presentation::models::timeline_blocks::ChatTimelineBlock;

inline constexpr std::int64_t kRecentActivityWindowMs = 5000;

struct LiveTimelineRunRef {
    std::string run_id;
    std::int64_t started_at_ms = 0;

    bool operator==(const LiveTimelineRunRef&) const = default;
};

// "thinking-{run}", after every other row, labelled by the latest activity
// row from `started_at_ms` − 5000 ms on.
ChatTimelineBlock run_status_block_for_live_timeline(const std::vector<ChatTimelineBlock>& rows,
                                                     const std::string& run_id, std::int64_t started_at_ms);

} // namespace tovalo::chat::runs::live_timeline::overlay::status
