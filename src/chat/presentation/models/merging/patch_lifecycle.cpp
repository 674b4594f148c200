/*
 * Folds repeated reports of one patch into a single row. The merge walks the blocks in order,
 * passes on whatever is not a patch, and compares each patch with the patch rows already kept. On
 * a match the better report's activity ends up in the row that came first, and the other is
 * dropped. Which is better is settled by status, then diff length, then time.
 */
#include "chat/presentation/models/merging/patch_lifecycle.hpp"

#include "utils/text/unicode.hpp"

#include <variant>

namespace tovalo::chat::presentation::models::merging {

namespace {

using blocks::ChatPresentationActivityBlock;
using blocks::ChatPresentationBlock;
using timeline::actions::ChatPresentationPatchAction;

// Null for messages, for activities without an action and for actions that are not patches. The
// pointer leads into the block, so it is valid only until that activity is moved or replaced.
const ChatPresentationPatchAction* patch_action_of(ChatPresentationBlock& block) {
    auto* activity_block = std::get_if<ChatPresentationActivityBlock>(&block.value);
    if (!activity_block || !activity_block->activity.action) return nullptr;
    return std::get_if<ChatPresentationPatchAction>(&activity_block->activity.action->value);
}

// A missing status ranks with Requested. The three final states share rank 2, so a Failed report
// does not beat a Completed one by status; the diff length or the time decides between them.
int patch_status_rank(const ChatPresentationPatchAction& action) {
    if (!action.patch_status) return 0;
    switch (*action.patch_status) {
    case contracts::ChatPatchStatus::Requested: return 0;
    case contracts::ChatPatchStatus::InProgress: return 1;
    case contracts::ChatPatchStatus::Completed:
    case contracts::ChatPatchStatus::Failed:
    case contracts::ChatPatchStatus::Declined: return 2;
    }
    return 0;
}

// Status outweighs the rest: a Completed report with a 10-byte diff replaces an InProgress one
// with 900 bytes. At equal rank the longer diff wins, so a report that comes without its diff does
// not wipe out one that has it. On a full tie with equal timestamps the later report wins.
bool later_report_wins(const ChatPresentationActivityBlock& earlier, const ChatPresentationPatchAction& earlier_action,
                       const ChatPresentationActivityBlock& later, const ChatPresentationPatchAction& later_action) {
    const int earlier_rank = patch_status_rank(earlier_action);
    const int later_rank = patch_status_rank(later_action);
    if (later_rank != earlier_rank) return later_rank > earlier_rank;
    const std::size_t earlier_diff = earlier_action.file_change.diff.size();
    const std::size_t later_diff = later_action.file_change.diff.size();
    if (later_diff != earlier_diff) return later_diff > earlier_diff;
    return later.timestamp >= earlier.timestamp;
}

} // namespace

bool same_patch_call_and_target(const ChatPresentationPatchAction& a, const ChatPresentationPatchAction& b) {
    // A report without a call id matches nothing, not even another one without an id, and so keeps
    // its own row.
    if (!a.patch_call_id || !b.patch_call_id) return false;
    const std::string_view a_id = utils::text::trim(*a.patch_call_id);
    if (a_id.empty() || a_id != utils::text::trim(*b.patch_call_id)) return false;
    if (a.file_change.path != b.file_change.path) return false;
    const auto& a_kind = a.file_change.kind;
    const auto& b_kind = b.file_change.kind;
    if (a_kind.type != b_kind.type) return false;
    return a_kind.type != contracts::ChatFileChangeKind::Type::Update || a_kind.move_path == b_kind.move_path;
}

std::vector<ChatPresentationBlock> merge_patch_lifecycle_blocks(std::vector<ChatPresentationBlock> blocks) {
    // With fewer than two blocks there is nothing to merge.
    if (blocks.size() < 2) return blocks;
    std::vector<ChatPresentationBlock> result;
    result.reserve(blocks.size());
    std::vector<std::size_t> kept_patch_rows;  // positions in `result`
    for (auto& block : blocks) {
        const ChatPresentationPatchAction* action = patch_action_of(block);
        if (!action) {
            result.push_back(std::move(block));
            continue;
        }
        ChatPresentationActivityBlock* into = nullptr;
        // Only kept patch rows are searched, and at most one can match, since a matching report is
        // folded in and not kept beside it.
        for (const std::size_t position : kept_patch_rows) {
            const ChatPresentationPatchAction* kept_action = patch_action_of(result[position]);
            if (kept_action && same_patch_call_and_target(*kept_action, *action)) {
                into = &std::get<ChatPresentationActivityBlock>(result[position].value);
                break;
            }
        }
        if (!into) {
            // Noted before the push, when the size is still the index the block is about to take.
            kept_patch_rows.push_back(result.size());
            result.push_back(std::move(block));
            continue;
        }
        auto& incoming = std::get<ChatPresentationActivityBlock>(block.value);
        const auto& into_action = std::get<ChatPresentationPatchAction>(into->activity.action->value);
        // Only the activity is replaced, so the row's timestamp stays that of the first report,
        // and later time comparisons are made against it. The action references point into the
        // activities, so they must not be used after this move.
        if (later_report_wins(*into, into_action, incoming, *action)) into->activity = std::move(incoming.activity);
    }
    return result;
}

} // namespace tovalo::chat::presentation::models::merging
