#include "chat/presentation/models/timeline_blocks/ordering.hpp"

#include "db_utils/live_timeline_overlay_repository/models.hpp"

#include <algorithm>

namespace tovalo::chat::presentation::models::timeline_blocks {

namespace {

bool before(const ChatTimelineBlock& a, const ChatTimelineBlock& b) {
    if (a.timestamp() != b.timestamp()) return a.timestamp() < b.timestamp();
    if (const auto order = a.source_order() <=> b.source_order(); order != 0) return order < 0;
    // No type name is a prefix of another, so comparing the names and then the
    // ids is comparing "type", NUL, "id"; string_view compares bytes unsigned.
    if (a.type() != b.type()) return a.type() < b.type();
    return std::string_view(a.id()) < std::string_view(b.id());
}

} // namespace

void sort_timeline_blocks(std::vector<ChatTimelineBlock>& rows) { std::stable_sort(rows.begin(), rows.end(), before); }

std::string timeline_block_identity_key(const ChatTimelineBlock& block) {
    return db_utils::live_timeline_overlay_repository::live_timeline_overlay_identity_key(block.type(), block.id());
}

} // namespace tovalo::chat::presentation::models::timeline_blocks
