/*
 * Folds a batch of live rows in input order, remembering for each group of matching rows where its
 * newest version sits in the output. A row that matches a group is merged with that version and
 * the result is appended; one that matches none starts a group. The versions of a group share one
 * live source order. After the fold, a status row for the run is built from the output, and the
 * whole is sorted. The second entry point first works out which run that is, from the registry or
 * from the watched threads.
 */
#include "chat/runs/live_timeline/overlay/normalization.hpp"

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "chat/presentation/models/merging/patch_lifecycle.hpp"
#include "chat/presentation/models/text/text.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "chat/runs/live_timeline/reconciliation/merge_rules.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::chat::runs::live_timeline::overlay::normalization {

namespace {

using presentation::models::timeline_blocks::ChatTimelineActivityBlock;
using presentation::models::timeline_blocks::ChatTimelineAgentReplyBlock;
using presentation::models::timeline_blocks::ChatTimelineBlockOrigin;
using presentation::models::timeline_blocks::ChatTimelineUserBlock;
using presentation::models::timeline_blocks::TimelineSourceOrder;
using presentation::timeline::actions::ChatPresentationPatchAction;
using reconciliation::merge_rules::live_activity_is_displayable;
using reconciliation::merge_rules::live_agent_reply_blocks_match;

// Absent, empty and whitespace-only ids all count as blank. The callers dereference an id only
// after this has returned false.
bool normalization_blank(const std::optional<std::string>& text) {
    return !text || utils::text::trim(*text).empty();
}

// Returns a reference into the row, so assigning through it changes the row. Each block type in
// the variant must have a source_order for this to compile.
TimelineSourceOrder& normalization_source_order(ChatTimelineBlock& row) {
    return std::visit([](auto& r) -> TimelineSourceOrder& { return r.source_order; }, row.value);
}

const ChatPresentationPatchAction* normalization_patch(const ChatTimelineActivityBlock& row) {
    if (!row.activity.action) return nullptr;
    return std::get_if<ChatPresentationPatchAction>(&row.activity.action->value);
}

// A missing status ranks 0 like Requested, InProgress ranks 1, and any other status ranks 2.
std::uint32_t normalization_patch_rank(const ChatPresentationPatchAction& patch) {
    using contracts::ChatPatchStatus;
    if (!patch.patch_status || *patch.patch_status == ChatPatchStatus::Requested) return 0;
    return *patch.patch_status == ChatPatchStatus::InProgress ? 1 : 2;
}

// Ids are compared trimmed, so " c1" and "c1 " are the same call. Patches are left out even when
// their ids agree, because they are matched by call and target and merged by rank.
bool normalization_same_tool_call(const ChatTimelineActivityBlock& a, const ChatTimelineActivityBlock& b) {
    if (normalization_blank(a.activity.tool_call_id) || normalization_blank(b.activity.tool_call_id)) return false;
    if (utils::text::trim(*a.activity.tool_call_id) != utils::text::trim(*b.activity.tool_call_id)) return false;
    if (!a.activity.lifecycle || !b.activity.lifecycle) return false;
    return !normalization_patch(a) && !normalization_patch(b);
}

bool normalization_same_patch(const ChatTimelineActivityBlock& a, const ChatTimelineActivityBlock& b) {
    auto* x = normalization_patch(a);
    auto* y = normalization_patch(b);
    return x && y && presentation::models::merging::same_patch_call_and_target(*x, *y);
}

bool normalization_live_user(const ChatTimelineBlock& row) {
    auto* user = std::get_if<ChatTimelineUserBlock>(&row.value);
    return user && user->origin == ChatTimelineBlockOrigin::Live;
}

// When both rows have an item id, it decides alone: i1 and i2 differ even if their operation ids
// agree. The operation id is consulted only when at least one item id is blank.
bool normalization_same_live_user(const ChatTimelineUserBlock& a, const ChatTimelineUserBlock& b) {
    if (!normalization_blank(a.item_id) && !normalization_blank(b.item_id)) {
        return utils::text::trim(*a.item_id) == utils::text::trim(*b.item_id);
    }
    if (normalization_blank(a.operation_id) || normalization_blank(b.operation_id)) return false;
    return utils::text::trim(*a.operation_id) == utils::text::trim(*b.operation_id);
}

// The incoming row's kind picks the rule. An activity joins an activity head by id, tool call or
// patch; a user row joins by id or, when both are live, by item or operation id; other kinds need
// equal type and id. The shared reply rule is tried in all three cases.
bool normalization_matches(const ChatTimelineBlock& head, const ChatTimelineBlock& incoming) {
    if (auto* in = std::get_if<ChatTimelineActivityBlock>(&incoming.value)) {
        if (live_agent_reply_blocks_match(head, incoming)) return true;
        auto* h = std::get_if<ChatTimelineActivityBlock>(&head.value);
        if (!h) return false;
        return h->id == in->id || normalization_same_tool_call(*h, *in) || normalization_same_patch(*h, *in);
    }
    if (auto* in = std::get_if<ChatTimelineUserBlock>(&incoming.value)) {
        auto* h = std::get_if<ChatTimelineUserBlock>(&head.value);
        if (h && h->id == in->id) return true;
        if (live_agent_reply_blocks_match(head, incoming)) return true;
        return in->origin == ChatTimelineBlockOrigin::Live && h && h->origin == ChatTimelineBlockOrigin::Live &&
               normalization_same_live_user(*h, *in);
    }
    if (head.type() == incoming.type() && head.id() == incoming.id()) return true;
    return live_agent_reply_blocks_match(head, incoming);
}

// Prefers the row's own id and stores it trimmed. When both are blank the result is absent, so a
// whitespace-only id is not carried on.
std::optional<std::string> normalization_trimmed_or(const std::optional<std::string>& own,
                                                    const std::optional<std::string>& fallback) {
    if (!normalization_blank(own)) return std::string(utils::text::trim(*own));
    if (!normalization_blank(fallback)) return std::string(utils::text::trim(*fallback));
    return std::nullopt;
}

// The existing row gives the identity, run and timestamp, and the incoming one the rest of the
// content. With an incoming item id of " i7 " the result holds "i7"; with a blank one it keeps the
// existing id.
ChatTimelineBlock normalization_merge_user(const ChatTimelineUserBlock& existing, ChatTimelineUserBlock incoming) {
    auto item = normalization_trimmed_or(incoming.item_id, existing.item_id);
    auto operation = normalization_trimmed_or(incoming.operation_id, existing.operation_id);
    incoming.id = existing.id;
    incoming.run_id = existing.run_id;
    incoming.timestamp = existing.timestamp;
    incoming.item_id = std::move(item);
    incoming.operation_id = std::move(operation);
    return ChatTimelineBlock{std::move(incoming)};
}

ChatTimelineBlock normalization_merge_reply(const ChatTimelineAgentReplyBlock& existing,
                                            const ChatTimelineAgentReplyBlock& incoming) {
    auto existing_length = presentation::models::text::normalized_timeline_text(existing.text).size();
    auto incoming_length = presentation::models::text::normalized_timeline_text(incoming.text).size();
    // The longer normalized text wins, whichever side it is on: 120 against an existing 80 takes
    // the incoming reply, 80 against 120 keeps the existing one. At equal length the later
    // timestamp wins, and equal timestamps favour the incoming reply.
    bool incoming_chosen = incoming_length > existing_length ||
                           (incoming_length == existing_length && incoming.timestamp >= existing.timestamp);
    ChatTimelineAgentReplyBlock merged = incoming_chosen ? incoming : existing;
    // The group keeps its first identity and time even when the incoming text was chosen.
    merged.id = existing.id;
    merged.timestamp = existing.timestamp;
    if (normalization_blank(merged.item_id)) {
        merged.item_id = normalization_trimmed_or(existing.item_id, incoming.item_id);
    }
    // A delivery on either version is enough to mark the merged reply Async, so choosing the
    // version without one does not lose the mark.
    if (merged.delivery || existing.delivery || incoming.delivery) {
        merged.delivery = contracts::ChatAgentMessageDelivery::Async;
    }
    if (merged.questions.empty()) merged.questions = !existing.questions.empty() ? existing.questions : incoming.questions;
    return ChatTimelineBlock{std::move(merged)};
}

// Both rows must hold patch actions, as normalization_same_patch ensures, because the pointers are
// dereferenced unchecked.
std::optional<ChatTimelineBlock> normalization_merge_patch(const ChatTimelineActivityBlock& existing,
                                                           const ChatTimelineActivityBlock& incoming) {
    auto* e = normalization_patch(existing);
    auto* i = normalization_patch(incoming);
    auto e_rank = normalization_patch_rank(*e);
    auto i_rank = normalization_patch_rank(*i);
    auto e_diff = e->file_change.diff.size();
    auto i_diff = i->file_change.diff.size();
    bool tie = e_rank == i_rank && e_diff == i_diff;
    // Rank decides first, then diff size, then time. A rank 2 patch with a 10-byte diff beats a
    // rank 1 patch with 500 bytes, even if it is older.
    bool incoming_wins = i_rank != e_rank ? i_rank > e_rank
                         : i_diff != e_diff ? i_diff > e_diff
                                            : incoming.timestamp >= existing.timestamp;
    const auto& winner = incoming_wins ? incoming : existing;
    // The envelope, meaning the row's fields outside the activity, is chosen apart from the
    // content. With equal origins it is the existing row's; with different origins it is the
    // winner's, except that a tie in rank and diff size goes to the canonical row.
    const ChatTimelineActivityBlock* envelope = &existing;
    if (existing.origin != incoming.origin) {
        if (tie) {
            envelope = existing.origin == ChatTimelineBlockOrigin::Canonical ? &existing : &incoming;
        } else {
            envelope = &winner;
        }
    }
    ChatTimelineBlock result{*envelope};
    auto& row = std::get<ChatTimelineActivityBlock>(result.value);
    // The content comes from the winner even when the envelope is the other row's.
    row.activity = winner.activity;
    result.fill_missing_envelope_from(ChatTimelineBlock{existing});
    result.fill_missing_envelope_from(ChatTimelineBlock{incoming});
    return result;
}

// The merged row of a group head and a new row of its group, before the
// group's source order is set.
ChatTimelineBlock normalization_merged(const ChatTimelineBlock& head, const ChatTimelineBlock& incoming) {
    if (normalization_live_user(head) && normalization_live_user(incoming)) {
        const auto& h = std::get<ChatTimelineUserBlock>(head.value);
        const auto& in = std::get<ChatTimelineUserBlock>(incoming.value);
        if (normalization_same_live_user(h, in)) return normalization_merge_user(h, in);
    }
    if (live_agent_reply_blocks_match(head, incoming)) {
        return normalization_merge_reply(std::get<ChatTimelineAgentReplyBlock>(head.value),
                                         std::get<ChatTimelineAgentReplyBlock>(incoming.value));
    }
    auto* h = std::get_if<ChatTimelineActivityBlock>(&head.value);
    auto* in = std::get_if<ChatTimelineActivityBlock>(&incoming.value);
    if (h && in && normalization_same_tool_call(*h, *in)) {
        // Merged into a copy, leaving the head as it is. If the merged activity has nothing to
        // display, the incoming row is returned at the end, since a same-call pair is never a
        // patch pair.
        ChatTimelineActivityBlock target = *h;
        reconciliation::merge_rules::merge_live_tool_activity_content(target, *in);
        if (live_activity_is_displayable(target)) return ChatTimelineBlock{std::move(target)};
    }
    if (h && in && normalization_same_patch(*h, *in)) return *normalization_merge_patch(*h, *in);
    // Rows matched by id alone end up here, and the newer one replaces the older as a whole.
    return incoming;
}

// An order that is already live is kept; only a row without one draws the next live number.
void normalization_make_live(TimelineSourceOrder& order) {
    if (!order.is_live()) order = TimelineSourceOrder::next_live();
}

} // namespace

std::vector<ChatTimelineBlock> normalize_live_timeline_blocks(std::vector<ChatTimelineBlock> rows,
                                                              std::optional<LiveTimelineRunRef> run) {
    std::vector<ChatTimelineBlock> output;
    output.reserve(rows.size() + 1);
    // Output indexes of each group's newest version. For rows A1, B1, A2 the heads go from {0, 1}
    // to {2, 1}: the merged A is appended at index 2, and a later A3 merges with that one and not
    // with A1.
    std::vector<std::size_t> heads;
    for (auto& row : rows) {
        if (auto* activity = std::get_if<ChatTimelineActivityBlock>(&row.value)) {
            if (!live_activity_is_displayable(*activity)) continue;
        }
        std::size_t group = heads.size();
        // The first matching group in order of creation takes the row, even if a later group would
        // match too.
        for (std::size_t g = 0; g < heads.size(); ++g) {
            if (normalization_matches(output[heads[g]], row)) {
                group = g;
                break;
            }
        }
        if (group == heads.size()) {
            normalization_make_live(normalization_source_order(row));
            heads.push_back(output.size());
            output.push_back(std::move(row));
            continue;
        }
        auto& head = output[heads[group]];
        normalization_make_live(normalization_source_order(head));
        // Copied before merging, because the merged row may be the incoming one with an order of
        // its own. Writing this order back keeps the group's versions at one source position.
        auto order = normalization_source_order(head);
        auto merged = normalization_merged(head, row);
        normalization_source_order(merged) = order;
        heads[group] = output.size();
        output.push_back(std::move(merged));
    }
    // Comes after the loop because the status is built from the folded rows. Without a run no
    // status row is added.
    if (run) output.push_back(status::run_status_block_for_live_timeline(output, run->run_id, run->started_at_ms));
    if (output.size() > 1) presentation::models::timeline_blocks::sort_timeline_blocks(output);
    return output;
}

std::vector<ChatTimelineBlock> normalize_live_timeline_blocks_for_run(const platform::shell::AppHandle& app,
                                                                      std::string_view session_id,
                                                                      std::string_view run_id,
                                                                      std::optional<std::string_view> thread_id,
                                                                      std::vector<ChatTimelineBlock> rows) {
    std::optional<LiveTimelineRunRef> run;
    // An active run with a different id does not count; the thread check below is then tried
    // instead.
    if (auto active = registry::snapshot_active_chat_run(session_id); active && active->run_id == run_id) {
        run = LiveTimelineRunRef{active->run_id, active->started_at};
    } else if (thread_id) {
        auto thread = utils::text::trim(*thread_id);
        // The trimmed thread id must differ from the session id and equal the run id. With session
        // s1 and run t9, thread " t9 " is looked up; thread t8 or s1 is not.
        if (!thread.empty() && thread != session_id && thread == run_id) {
            // When the watched thread has no active start time, the run stays empty and the rows
            // are normalized without a status row.
            if (auto started = agents::codex::turns::watched_threads::watched_thread_active_started_at(
                    app, session_id, thread, run_id)) {
                run = LiveTimelineRunRef{std::string(run_id), *started};
            }
        }
    }
    return normalize_live_timeline_blocks(std::move(rows), std::move(run));
}

} // namespace tovalo::chat::runs::live_timeline::overlay::normalization
