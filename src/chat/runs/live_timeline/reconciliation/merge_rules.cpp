/*
 * Decides, field by field, what survives when two versions of one live timeline row meet. The main
 * merge first ranks the command outputs of both versions and copies the better activity aside. It
 * then combines the rows by one of three routes: two finished tool outputs, a tool lifecycle
 * merge, or a general merge that prefers the more informative value. Last, it fills missing
 * metadata and puts the command and detail of the set-aside copy back over the result. The
 * functions hold no state and change only the target passed to them.
 */
#include "chat/runs/live_timeline/reconciliation/merge_rules.hpp"

#include "chat/presentation/syntax/shell/command_text/refresh.hpp"
#include "chat/presentation/timeline/tools/lifecycle.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <tuple>

namespace tovalo::chat::runs::live_timeline::reconciliation::merge_rules {

namespace {

using presentation::models::blocks::ChatPresentationActivityKind;
using presentation::models::blocks::ChatPresentationActivityLifecycle;
using presentation::models::blocks::ChatPresentationActivityStatus;
using presentation::models::blocks::ChatPresentationDetailView;
using presentation::models::timeline_blocks::ChatTimelineAgentReplyBlock;
using presentation::models::timeline_blocks::ChatTimelineBlockOrigin;

// (artifact over protocol, generation, byte length, complete)
using MergeRulesOutputRank = std::tuple<bool, std::uint64_t, std::uint64_t, bool>;

bool merge_rules_blank(const std::optional<std::string>& text) {
    return !text || utils::text::trim(*text).empty();
}

std::size_t merge_rules_trimmed_length(const std::optional<std::string>& text) {
    return text ? utils::text::trim(*text).size() : 0;
}

// Gives no rank to a row without command output or to one that is not displayable, so such a
// version cannot be preferred over a ranked one. Tuples compare from left to right: an artifact of
// generation 2 with 100 bytes beats one of generation 1 with 900 bytes, even if only the latter is
// complete.
std::optional<MergeRulesOutputRank> merge_rules_output_rank(const ChatTimelineActivityBlock& row) {
    auto* output = row.activity.command_output();
    if (!output || !live_activity_is_displayable(row)) return std::nullopt;
    if (auto* artifact = output->artifact()) {
        return MergeRulesOutputRank{true, artifact->generation, artifact->byte_length, artifact->complete};
    }
    // Output without an artifact gets the lowest rank, below that of an artifact with generation 0
    // and no bytes.
    return MergeRulesOutputRank{false, 0, 0, false};
}

// (generation, byte length, complete, content length) of a detail.
std::tuple<std::uint64_t, std::uint64_t, bool, std::size_t> merge_rules_detail_richness(
    const std::optional<ChatPresentationDetailView>& detail) {
    // A missing detail compares equal to one with empty content and no artifact, so a tie between
    // them falls to the caller's timestamp rule.
    if (!detail) return {0, 0, false, 0};
    std::uint64_t generation = 0;
    std::uint64_t bytes = 0;
    bool complete = false;
    if (detail->command_output) {
        if (auto* artifact = detail->command_output->artifact()) {
            generation = artifact->generation;
            bytes = artifact->byte_length;
            complete = artifact->complete;
        }
    }
    return {generation, bytes, complete, detail->content.size()};
}

// This is wider than asking for command_output(): a row can be an output row by kind or lifecycle
// and still hold no output object. The field merge therefore tests both conditions separately.
bool merge_rules_carries_output(const ChatPresentationActivity& a) {
    return a.kind == ChatPresentationActivityKind::CommandOutput ||
           a.lifecycle == ChatPresentationActivityLifecycle::Output || a.command_output() != nullptr;
}

// A missing status counts as not finished.
bool merge_rules_is_finished(const std::optional<ChatPresentationActivityStatus>& status) {
    return status && *status != ChatPresentationActivityStatus::InProgress;
}

// Whether the incoming row's title, kind and display replace the target's.
bool merge_rules_incoming_heads(const ChatPresentationActivity& target, const ChatPresentationActivity& incoming) {
    // The tests run from strongest to weakest, and the first difference decides: command kind,
    // presence of a shell command, its length, the length of the displayed command, then the title
    // length. A full tie returns false, so the target keeps its heading.
    bool incoming_command = incoming.kind == ChatPresentationActivityKind::Command;
    bool target_command = target.kind == ChatPresentationActivityKind::Command;
    if (incoming_command != target_command) return incoming_command;
    bool incoming_shell = !merge_rules_blank(incoming.shell_command);
    bool target_shell = !merge_rules_blank(target.shell_command);
    if (incoming_shell != target_shell) return incoming_shell;
    auto incoming_length = merge_rules_trimmed_length(incoming.shell_command);
    auto target_length = merge_rules_trimmed_length(target.shell_command);
    if (incoming_length != target_length) return incoming_length > target_length;
    // A formatted command is measured whenever it is set, even if it is blank; the raw command is
    // only the fallback.
    auto shown = [](const ChatPresentationActivity& a) {
        return a.formatted_shell_command ? merge_rules_trimmed_length(a.formatted_shell_command)
                                         : merge_rules_trimmed_length(a.shell_command);
    };
    if (shown(incoming) != shown(target)) return shown(incoming) > shown(target);
    return utils::text::trim(incoming.title).size() > utils::text::trim(target.title).size();
}

// Lengths are compared after trimming, but the text is copied untrimmed. A target "ls" (2) gives
// way to "ls -la" (6); at equal length the target stays, and a blank incoming text changes
// nothing.
void merge_rules_take_longer(std::optional<std::string>& target, const std::optional<std::string>& incoming) {
    if (merge_rules_blank(incoming)) return;
    if (!target || merge_rules_trimmed_length(target) < merge_rules_trimmed_length(incoming)) target = incoming;
}

void merge_rules_field_by_field(ChatTimelineActivityBlock& target_row, const ChatTimelineActivityBlock& incoming_row) {
    auto& target = target_row.activity;
    const auto& incoming = incoming_row.activity;
    // These facts are read before any field changes. The heading step below may overwrite the
    // target's kind, and the detail step may replace its output, which would alter the answers.
    const bool target_output = merge_rules_carries_output(target);
    const bool incoming_output = merge_rules_carries_output(incoming);
    const bool target_has_output = target.command_output() != nullptr;
    const bool incoming_has_output = incoming.command_output() != nullptr;
    const std::int64_t target_timestamp = target_row.timestamp;
    // Also fixed up front, because taking the body moves the target row's timestamp, and the
    // detail step still needs the original comparison.
    const bool incoming_not_earlier = incoming_row.timestamp >= target_timestamp;

    if (merge_rules_incoming_heads(target, incoming)) {
        target.title = incoming.title;
        target.kind = incoming.kind;
        target.display = incoming.display;
    }

    merge_rules_take_longer(target.shell_command, incoming.shell_command);
    merge_rules_take_longer(target.subtitle, incoming.subtitle);
    if (!target.working_directory) target.working_directory = incoming.working_directory;
    if (!target.command_output_generation) target.command_output_generation = incoming.command_output_generation;
    if (!target.unsent_mark) target.unsent_mark = incoming.unsent_mark;
    // The display form is derived again here because the shell command and the display may just
    // have been replaced.
    presentation::syntax::shell::command_text::refresh_shell_command_presentation(target);

    if (!merge_rules_blank(incoming.body)) {
        bool take = false;
        // An output row's body beats that of a row without output, and a row with an actual output
        // object beats one that lacks it. Only between equals does time decide, with a tie going
        // to the incoming row.
        if (incoming_output != target_output) {
            take = incoming_output;
        } else if (incoming_has_output != target_has_output) {
            take = incoming_has_output;
        } else {
            take = !target.body || incoming_not_earlier;
        }
        if (take) {
            target.body = incoming.body;
            // The row's time follows the body it shows; if the target's body stays, so does its
            // timestamp.
            target_row.timestamp = incoming_row.timestamp;
        }
    }

    auto detail_shows = [](const std::optional<ChatPresentationDetailView>& d) {
        return d && (d->command_output || !utils::text::trim(d->content).empty());
    };
    // When only the target is an output row, neither branch applies and its detail is kept.
    if (incoming_output && !target_output) {
        if (detail_shows(incoming.detail)) target.detail = incoming.detail;
    } else if (incoming_output == target_output) {
        // A real output object replaces the detail without a comparison of richness.
        if (incoming_has_output && !target_has_output) {
            target.detail = incoming.detail;
        } else if (incoming_has_output == target_has_output && detail_shows(incoming.detail)) {
            // Richness compares generation, bytes, completeness and content length in that order:
            // (3, 50, false, 10) replaces (2, 80, true, 40). Equal richness goes to the incoming
            // detail unless it is older.
            auto richer = merge_rules_detail_richness(incoming.detail);
            auto current = merge_rules_detail_richness(target.detail);
            if (richer > current || (richer == current && incoming_not_earlier)) target.detail = incoming.detail;
        }
    }

    // Both values are saved before the gap filling below, so that it can be undone for explainer
    // videos. There, merge_explainer_video_progress must decide on the signal and references
    // together with the video, or they could come from different stages of progress.
    const auto signal_before = target.display.signal;
    const auto references_before = target.file_references;
    if (!target.marker_kind) target.marker_kind = incoming.marker_kind;
    if (!target.action) target.action = incoming.action;
    // The longer list replaces the shorter as a whole; the two are not joined, and equal sizes
    // keep the target's list.
    if (incoming.file_references.size() > target.file_references.size()) {
        target.file_references = incoming.file_references;
    }
    if (!target.display.signal) target.display.signal = incoming.display.signal;
    if (target.explainer_video || incoming.explainer_video) {
        target.display.signal = signal_before;
        target.file_references = references_before;
        merge_explainer_video_progress(target_row, incoming_row);
    }

    // Once either version was an output row, the result stays one, whichever heading won.
    if (target_output || incoming_output) target.lifecycle = ChatPresentationActivityLifecycle::Output;
}

} // namespace

bool live_activity_is_displayable(const ChatTimelineActivityBlock& row) {
    const auto& a = row.activity;
    auto* output = a.command_output();
    // Without an output object, a CommandOutput row can be shown only if it carries a contract
    // error.
    if (!output) return a.command_output_contract_error || a.kind != ChatPresentationActivityKind::CommandOutput;
    if (a.command_output_contract_error || merge_rules_blank(a.shell_command)) return false;
    // The match is exact, so even a difference in surrounding whitespace makes the row not
    // displayable.
    return *a.shell_command == output->command;
}

bool live_agent_reply_blocks_match(const ChatTimelineBlock& a, const ChatTimelineBlock& b) {
    auto* x = std::get_if<ChatTimelineAgentReplyBlock>(&a.value);
    auto* y = std::get_if<ChatTimelineAgentReplyBlock>(&b.value);
    if (!x || !y) return false;
    bool x_live = x->origin == ChatTimelineBlockOrigin::Live;
    bool y_live = y->origin == ChatTimelineBlockOrigin::Live;
    // Two replies that are both not live are left unmatched, even with the same item id.
    if (!x_live && !y_live) return false;
    // Run ids matter only between two live replies. A live reply can match one of another origin
    // on the item id alone, for example " 42 " with "42" after trimming.
    if (x_live && y_live && x->run_id != y->run_id) return false;
    if (merge_rules_blank(x->item_id) || merge_rules_blank(y->item_id)) return false;
    return utils::text::trim(*x->item_id) == utils::text::trim(*y->item_id);
}

void merge_live_tool_activity_content(ChatTimelineActivityBlock& target, const ChatTimelineActivityBlock& incoming) {
    // This holds a full copy, because the merge below overwrites target.activity before the
    // preferred values are applied. It stays empty when neither version has a rank.
    std::optional<ChatPresentationActivity> preferred;
    auto target_rank = merge_rules_output_rank(target);
    auto incoming_rank = merge_rules_output_rank(incoming);
    if (target_rank && !incoming_rank) {
        preferred = target.activity;
    } else if (incoming_rank && !target_rank) {
        preferred = incoming.activity;
    } else if (target_rank && incoming_rank) {
        // At equal rank the later version wins, and with equal timestamps the incoming one does.
        bool incoming_wins = *incoming_rank > *target_rank ||
                             (*incoming_rank == *target_rank && incoming.timestamp >= target.timestamp);
        preferred = incoming_wins ? incoming.activity : target.activity;
    }

    auto& a = target.activity;
    const auto& b = incoming.activity;
    const bool both_tool_outputs = a.kind == ChatPresentationActivityKind::Tool &&
                                   b.kind == ChatPresentationActivityKind::Tool &&
                                   a.lifecycle == ChatPresentationActivityLifecycle::Output &&
                                   b.lifecycle == ChatPresentationActivityLifecycle::Output;
    // Two outputs of the same tool row are treated as successive states, so the incoming one
    // mostly replaces the target.
    if (both_tool_outputs) {
        using presentation::models::blocks::ChatPresentationActivityDisplayMode;
        const bool routine = b.display.mode == ChatPresentationActivityDisplayMode::Routine;
        a.title = b.title;
        a.display = b.display;
        // A routine display with a blank subtitle or body does not erase the text already there;
        // in other display modes the incoming value is taken even when blank.
        if (!routine || !merge_rules_blank(b.subtitle)) a.subtitle = b.subtitle;
        if (!routine || !merge_rules_blank(b.body)) a.body = b.body;
        a.detail = b.detail;
        if (b.file_references.size() > a.file_references.size()) a.file_references = b.file_references;
        merge_explainer_video_progress(target, incoming);
    } else if (auto merged = presentation::timeline::tools::lifecycle::merge_tool_lifecycle_activities(a, b)) {
        // The lifecycle merge applies only if it yields a result. The row then keeps the earlier
        // of both timestamps, so a call at 100 with its output at 180 stays at 100.
        a = std::move(*merged);
        target.timestamp = std::min(target.timestamp, incoming.timestamp);
    } else {
        merge_rules_field_by_field(target, incoming);
    }

    merge_live_activity_metadata(target, incoming);
    // This has to come after the merge, since it overrides the shell command and detail chosen
    // there with a pair from one and the same version.
    adopt_command_output_generation(target, preferred);
}

void merge_live_activity_metadata(ChatTimelineActivityBlock& target, const ChatTimelineActivityBlock& incoming) {
    // Values already present in the target win; incoming ones only fill gaps.
    if (!target.duration_ms) target.duration_ms = incoming.duration_ms;
    if (!target.turn_metadata) target.turn_metadata = incoming.turn_metadata;
    if (!target.run_id) target.run_id = incoming.run_id;
}

void adopt_command_output_generation(ChatTimelineActivityBlock& target,
                                     const std::optional<ChatPresentationActivity>& preferred) {
    // With no ranked output on either side, the merged fields stand as they are.
    if (!preferred) return;
    auto& a = target.activity;
    // Command and detail are replaced together even if the merged row held longer ones. A row is
    // displayable only when its command equals that of its output, so mixing versions could hide
    // it.
    a.shell_command = preferred->shell_command;
    a.detail = preferred->detail;
    // The remaining fields are only filled where the merge left them empty.
    if (!a.working_directory) a.working_directory = preferred->working_directory;
    if (!a.command_output_generation) a.command_output_generation = preferred->command_output_generation;
    if (!a.unsent_mark) a.unsent_mark = preferred->unsent_mark;
    presentation::syntax::shell::command_text::refresh_shell_command_presentation(a);
}

void merge_explainer_video_progress(ChatTimelineActivityBlock& target, const ChatTimelineActivityBlock& incoming) {
    auto& a = target.activity;
    const auto& b = incoming.activity;
    // An incoming row without a status is treated as still running.
    const bool incoming_running = !b.status || *b.status == ChatPresentationActivityStatus::InProgress;
    // A late progress report must not reopen a finished row.
    if (incoming_running && merge_rules_is_finished(a.status)) return;
    // A running update without video data says nothing about progress, so the target's video is
    // kept. A finished update does get past this test and can clear the video.
    if (incoming_running && !b.explainer_video) return;
    if (!a.explainer_video && !b.explainer_video) return;
    // Video, signal and references are taken together so that they describe the same state.
    a.explainer_video = b.explainer_video;
    a.display.signal = b.display.signal;
    a.file_references = b.file_references;
}

} // namespace tovalo::chat::runs::live_timeline::reconciliation::merge_rules
