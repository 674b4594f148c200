// The settlement record of a live row: the facts by which later overlay writes
// and the settlement of a finished run recognise the same row again.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "db_utils/live_timeline_overlay_repository/models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::runs::live_timeline::overlay::recording::identity {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySettlement;
using presentation::models::timeline_blocks::ChatTimelineBlock;

// Identity, kind, id, run, mirror flag and timestamp only; the canonical
// thread id is left empty for the writer to fill.
LiveTimelineOverlaySettlement basic_overlay_settlement(std::string_view block_kind, std::string_view block_id,
                                                       const std::optional<std::string>& run_id,
                                                       std::int64_t timestamp, bool parent_progress_mirror);

// The full record of a row, with `canonical_thread_id` copied in.
LiveTimelineOverlaySettlement overlay_settlement_for_row(const ChatTimelineBlock& row,
                                                         std::string_view canonical_thread_id,
                                                         bool parent_progress_mirror);

// Characters of the text's whitespace-separated words joined by single spaces.
std::uint64_t reply_visible_text_length(std::string_view text);

// "thinking" rows whose id is "thinking-" and more.
bool is_thinking_placeholder(const LiveTimelineOverlaySettlement& settlement);
// Thinking placeholders, "context-compacting" markers, rows with an approval
// and parent-progress mirror rows: they never outlive their run.
bool is_ephemeral_overlay_block(const LiveTimelineOverlayBlock& block);

} // namespace tovalo::chat::runs::live_timeline::overlay::recording::identity
