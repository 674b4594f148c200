/*
 * Turns the patch of one timeline entry into presentation rows, one for each change whose path
 * lies in the workspace. The call id is trimmed once and shared by the rows; then each change has
 * its path normalized, is canonicalized, and yields its counts, texts and id before an activity is
 * assembled around it. The canonical change is read by those helpers first and moved into the
 * row's action last, so that order has to stay. No state outlives the call.
 */
#include "chat/presentation/timeline/patches/patch_blocks/patch_blocks.hpp"

#include "chat/presentation/timeline/patches/patch_blocks/file_change.hpp"
#include "chat/presentation/timeline/patches/patch_blocks/identity.hpp"
#include "chat/presentation/timeline/patches/patch_blocks/statistics.hpp"
#include "chat/presentation/timeline/actions.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

using contracts::ChatFileChangeKind;
using models::blocks::ChatPresentationActivity;
using models::blocks::ChatPresentationActivityBlock;
using models::blocks::ChatPresentationActivityDisplayMode;
using models::blocks::ChatPresentationActivityKind;
using models::blocks::ChatPresentationBlock;

std::optional<std::vector<ChatPresentationBlock>> build_file_change_blocks(const FileChangeBlocksRequest& request) {
    const auto& entry = request.entry;
    if (!entry.activity || !entry.activity->patch || entry.activity->patch->changes.empty()) return std::nullopt;
    const auto& patch = *entry.activity->patch;
    std::optional<std::string> call_id;
    if (patch.call_id) {
        // A call id of only whitespace counts as none, so it reaches neither the row ids nor the
        // action.
        const std::string_view trimmed = utils::text::trim(*patch.call_id);
        if (!trimmed.empty()) call_id = std::string(trimmed);
    }

    std::vector<ChatPresentationBlock> blocks;
    // The index advances for skipped changes too: if change 0 is skipped, change 1 still passes 1
    // to patch_block_id, so an index-based id does not depend on which neighbours were dropped.
    for (std::size_t index = 0; index < patch.changes.size(); ++index) {
        const auto& change = patch.changes[index];
        // A renamed file is placed by its destination. A move path on anything but an update is
        // ignored here.
        const bool moved = change.kind.type == ChatFileChangeKind::Type::Update && change.kind.move_path;
        const auto normalized = normalized_tracked_path(moved ? *change.kind.move_path : change.path,
                                                        request.project_root);
        if (!normalized) continue;
        // A deletion reported without its lines gets them from Git when a
        // load fills them in (deletion.hpp): building runs no program.
        auto canonical = canonicalize_file_change(change, *normalized, request.project_root);
        const ChangeStats stats = count_file_change_stats(canonical);
        FileChangeText text = file_change_text(change, canonical, request.project_root);
        std::string id = patch_block_id(entry, call_id, index, canonical);

        ChatPresentationActivity activity;
        activity.title = std::move(text.title);
        activity.kind = ChatPresentationActivityKind::Patch;
        activity.subtitle = std::move(text.subtitle);
        activity.display.mode = ChatPresentationActivityDisplayMode::Default;
        activity.display.summary_style = text.subtitle_style;
        activity.body = request.body;
        activity.tool_call_id = request.tool_call_id;
        activity.lifecycle = request.lifecycle;
        // The canonical change and the name are given up here, after their last use in this pass;
        // call_id is copied instead because later passes of the loop need it again.
        activity.action = actions::ChatPresentationAction{actions::ChatPresentationPatchAction{
            std::move(canonical), std::move(text.name), stats.added, stats.removed, call_id, patch.status}};

        ChatPresentationActivityBlock block;
        block.activity = std::move(activity);
        block.source_order = contracts::TimelineSourceOrder::next_synthetic();
        block.id = std::move(id);
        block.timestamp = entry.timestamp;
        blocks.push_back(ChatPresentationBlock{std::move(block)});
    }
    // A patch whose changes were all skipped gives the same answer as no patch, so a caller that
    // gets a vector can rely on it holding at least one row.
    if (blocks.empty()) return std::nullopt;
    return blocks;
}

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks
