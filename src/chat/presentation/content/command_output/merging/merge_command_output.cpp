/*
 * Folds the rows that belong to one shell command together, in several passes over a list of
 * blocks. Call rows sharing a tool call id are first reduced to one row per distinct command; then
 * output rows are listed by id and the remaining calls counted. The last pass walks the reduced
 * list in order and keeps a row, drops it, or gives a call the data of its preferred output. The
 * output lists hold positions in the reduced list, so that list must stay unchanged until the last
 * pass ends.
 */
#include "chat/presentation/content/command_output/merging/merge_command_output.hpp"

#include "chat/presentation/content/command_output/merging/merge_steps.hpp"
#include "chat/presentation/syntax/shell/command_text/refresh.hpp"
#include "chat/timeline/shell_command_text/shell_command_text.hpp"
#include "platform/log/log.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

namespace tovalo::chat::presentation::content::command_output::merging {

namespace {

using presentation::models::blocks::ChatPresentationActivity;
using presentation::models::blocks::ChatPresentationActivityBlock;
using presentation::models::blocks::ChatPresentationActivityKind;
using presentation::models::blocks::ChatPresentationActivityLifecycle;
using presentation::models::blocks::ChatPresentationBlock;
using presentation::models::blocks::ChatPresentationFileReference;

using CommandCaptureKey = std::tuple<std::uint64_t, std::uint64_t, bool>;

ChatPresentationActivity* command_merge_activity(ChatPresentationBlock& block) {
    auto* activity_block = std::get_if<ChatPresentationActivityBlock>(&block.value);
    return activity_block ? &activity_block->activity : nullptr;
}

const ChatPresentationActivity* command_merge_activity(const ChatPresentationBlock& block) {
    const auto* activity_block = std::get_if<ChatPresentationActivityBlock>(&block.value);
    return activity_block ? &activity_block->activity : nullptr;
}

// A blank id counts as no id. Otherwise unrelated rows with blank ids would be grouped under the
// same empty key.
std::optional<std::string> command_merge_call_id(const ChatPresentationActivity& activity) {
    if (!activity.tool_call_id) return std::nullopt;
    const std::string_view id = utils::text::trim(*activity.tool_call_id);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

// The call id of a call row, none for every other block.
std::optional<std::string> call_row_id(const ChatPresentationBlock& block) {
    const auto* activity = command_merge_activity(block);
    if (!activity || activity->kind != ChatPresentationActivityKind::Command ||
        activity->lifecycle != ChatPresentationActivityLifecycle::Call) {
        return std::nullopt;
    }
    return command_merge_call_id(*activity);
}

// The call id of an output row, none for every other block.
std::optional<std::string> output_row_id(const ChatPresentationBlock& block) {
    const auto* activity = command_merge_activity(block);
    if (!activity || activity->lifecycle != ChatPresentationActivityLifecycle::Output) return std::nullopt;
    if (activity->kind != ChatPresentationActivityKind::CommandOutput && activity->kind != ChatPresentationActivityKind::Tool) {
        return std::nullopt;
    }
    return command_merge_call_id(*activity);
}

// Tuples compare field by field, so generation decides first, then byte length, then completeness:
// (2, 10, false) is greater than (1, 500, true). Without an artifact the key is (0, 0, false),
// which is never greater than another key.
CommandCaptureKey capture_key(const ChatPresentationActivity* activity) {
    const auto* output = activity ? activity->command_output() : nullptr;
    const auto* artifact = output ? output->artifact() : nullptr;
    if (!artifact) return {0, 0, false};
    return {artifact->generation, artifact->byte_length, artifact->complete};
}

// Returns a reference into the block so that callers can assign the timestamp whichever
// alternative the variant holds. It is valid only as long as the block stays in place.
std::int64_t& command_merge_timestamp(ChatPresentationBlock& block) {
    return std::visit([](auto& b) -> std::int64_t& { return b.timestamp; }, block.value);
}

const std::string& command_merge_row_id(const ChatPresentationBlock& block) {
    return std::visit([](const auto& b) -> const std::string& { return b.id; }, block.value);
}

bool has_location(const ChatPresentationFileReference& reference) {
    return reference.line_number || reference.column_number || reference.end_line_number || reference.end_column_number;
}

// Whether a later call row of one id runs the same command as a kept one.
bool same_command(const std::optional<std::string>& kept, const std::string& incoming) {
    const std::string_view incoming_trimmed = utils::text::trim(incoming);
    // A missing or blank command on either side cannot contradict the other, so it counts as the
    // same command.
    if (incoming_trimmed.empty()) return true;
    if (!kept) return true;
    const std::string_view kept_trimmed = utils::text::trim(*kept);
    if (kept_trimmed.empty() || kept_trimmed == incoming_trimmed) return true;
    // Texts that differ are still the same command when they split into equal words. An empty
    // split of the kept text gives nothing to compare and counts as a different command, so two
    // unsplittable texts are not folded together by accident.
    const auto kept_words = chat::timeline::shell_command_text::split_shell_command_text_with_options(*kept, false);
    if (kept_words.empty()) return false;
    return kept_words == chat::timeline::shell_command_text::split_shell_command_text_with_options(incoming, false);
}

// Size is in bytes. A text that is present beats an absent one even when empty, and on equal
// length the target keeps its own.
bool longer_text(const std::optional<std::string>& incoming, const std::optional<std::string>& target) {
    return incoming && (!target || incoming->size() > target->size());
}

// Both blocks must hold activities, since the pointers are dereferenced unchecked; the caller
// ensures this by passing only rows that gave a call id. The target's values win where it has
// them, except for a greater capture key, a longer command or subtitle, and the later timestamp.
void fold_call_into(ChatPresentationBlock& target_block, ChatPresentationBlock& incoming_block) {
    auto& target = *command_merge_activity(target_block);
    auto& incoming = *command_merge_activity(incoming_block);
    const std::int64_t timestamp = std::max(command_merge_timestamp(target_block), command_merge_timestamp(incoming_block));
    // Strictly greater, so with equal keys, or with no artifact on either side, the target keeps
    // its detail.
    if (capture_key(&incoming) > capture_key(&target)) target.detail = incoming.detail;
    if (!target.action) target.action = incoming.action;
    if (!target.marker_kind) target.marker_kind = incoming.marker_kind;
    if (longer_text(incoming.shell_command, target.shell_command)) target.shell_command = incoming.shell_command;
    if (!target.working_directory) target.working_directory = incoming.working_directory;
    if (!target.duration_ms) target.duration_ms = incoming.duration_ms;
    if (!target.unsent_mark) target.unsent_mark = incoming.unsent_mark;
    // Runs after the command and working directory are settled, and before the subtitles are
    // compared, so that the comparison below sees the subtitle as the refresh leaves it.
    syntax::shell::command_text::refresh_shell_command_presentation(target);
    if (longer_text(incoming.subtitle, target.subtitle)) target.subtitle = incoming.subtitle;
    merge_file_references(target.file_references, incoming.file_references);
    if (!target.display.signal) target.display.signal = incoming.display.signal;
    command_merge_timestamp(target_block) = timestamp;
}

// Step 1: call rows of one id that run the same command fold into the first.
std::vector<ChatPresentationBlock> canonicalize_command_calls(std::vector<ChatPresentationBlock> blocks) {
    std::vector<ChatPresentationBlock> out;
    out.reserve(blocks.size());
    // Positions in `out` of the rows kept for each id. They stay valid because `out` is only
    // appended to.
    std::unordered_map<std::string, std::vector<std::size_t>> kept_calls;
    for (auto& block : blocks) {
        const auto id = call_row_id(block);
        if (!id) {
            out.push_back(std::move(block));
            continue;
        }
        auto& kept = kept_calls[*id];
        if (kept.empty()) {
            kept.push_back(out.size());
            out.push_back(std::move(block));
            continue;
        }
        const auto& incoming_command = command_merge_activity(block)->shell_command;
        std::optional<std::size_t> target;
        // A row without a command cannot conflict, so it joins the first row kept for its id.
        if (!incoming_command) {
            target = kept.front();
        } else {
            // The first match wins. With commands A, B, A under one id, the third row is compared
            // with the first and folds into it, leaving two rows.
            for (const std::size_t position : kept) {
                if (same_command(command_merge_activity(out[position])->shell_command, *incoming_command)) {
                    target = position;
                    break;
                }
            }
        }
        if (!target) {
            LOG_WARN(kCommandCallCanonicalizationLogTarget,
                     "keeping conflicting command rows for tool call id '{}': '{}' and '{}'", *id,
                     command_merge_row_id(out[kept.front()]), command_merge_row_id(block));
            // The conflicting row becomes a fold target too, so a later repeat of its command
            // joins it instead of adding another row.
            kept.push_back(out.size());
            out.push_back(std::move(block));
            continue;
        }
        // The incoming block is not pushed, so after the fold it is gone from the list.
        fold_call_into(out[*target], block);
    }
    return out;
}

bool has_command_output(const ChatPresentationActivity* activity) {
    return activity && activity->command_output() != nullptr;
}

} // namespace

void merge_file_references(std::vector<ChatPresentationFileReference>& target,
                           const std::vector<ChatPresentationFileReference>& incoming) {
    auto index = file_reference_index(target);
    for (const auto& reference : incoming) {
        const auto found = index.find(reference.path);
        if (found == index.end()) {
            // The index must learn the new path before the next round. Otherwise a path repeated
            // within `incoming` would be appended twice. The size taken before the push is the
            // position the reference will get.
            index.emplace(reference.path, target.size());
            target.push_back(reference);
        } else if (!has_location(target[found->second]) && has_location(reference)) {
            target[found->second] = reference;
        }
    }
}

void merge_output_file_references(ChatPresentationBlock& block, std::span<const ChatPresentationBlock> blocks,
                                  std::span<const std::size_t> positions) {
    auto* activity = command_merge_activity(block);
    if (positions.empty() || !activity) return;
    // The block's own references are set aside so that those of the outputs come first. They are
    // merged back last, where they add new paths or supply a location that the outputs lack.
    std::vector<ChatPresentationFileReference> own = std::move(activity->file_references);
    activity->file_references.clear();
    for (const std::size_t position : positions) {
        if (const auto* output = command_merge_activity(blocks[position])) {
            merge_file_references(activity->file_references, output->file_references);
        }
    }
    merge_file_references(activity->file_references, own);
}

std::vector<ChatPresentationBlock> merge_command_output_blocks(std::vector<ChatPresentationBlock> blocks) {
    std::vector<ChatPresentationBlock> canonical = canonicalize_command_calls(std::move(blocks));

    // Step 2: output positions per call id, one per (call id, row id).
    std::unordered_map<std::string, std::vector<std::size_t>> outputs;
    std::unordered_set<std::string> seen_output_rows;
    bool any_output = false;
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        const auto id = output_row_id(canonical[i]);
        if (!id) continue;
        std::string pair_key = *id;
        // The separator keeps pairs apart that would otherwise join to the same text, such as "ab"
        // with "c" and "a" with "bc".
        pair_key.push_back('\0');
        pair_key.append(command_merge_row_id(canonical[i]));
        // A repeated row is left out of the positions, so the last pass can never pick it as the
        // preferred output.
        if (!seen_output_rows.insert(std::move(pair_key)).second) continue;
        outputs[*id].push_back(i);
        any_output = true;
    }
    // With no output rows there is nothing to absorb, and the folded calls are the whole result.
    if (!any_output) return canonical;

    // Step 3: after step 1 a count above one means conflicting commands.
    std::unordered_map<std::string, std::size_t> call_counts;
    for (const auto& block : canonical) {
        if (const auto id = call_row_id(block)) ++call_counts[*id];
    }

    const std::span<const ChatPresentationBlock> all(canonical);
    // The span points into `outputs`, which is not modified after step 2. An unknown id gives an
    // empty span, for which no output is preferred.
    auto positions_of = [&](const std::string& id) -> std::span<const std::size_t> {
        const auto found = outputs.find(id);
        if (found == outputs.end()) return {};
        return found->second;
    };

    // Step 4.
    std::vector<ChatPresentationBlock> result;
    result.reserve(canonical.size());
    // Rows are copied, not moved, out of `canonical`: a call may need an output at a later
    // position, and an output row is compared with others on both sides of it.
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        const ChatPresentationBlock& block = canonical[i];
        const ChatPresentationActivity* activity = command_merge_activity(block);
        if (const auto id = output_row_id(block)) {
            const auto count = call_counts.find(*id);
            const bool is_command_output = activity->kind == ChatPresentationActivityKind::CommandOutput;
            if (count != call_counts.end()) {
                // A command-output row without a locator stays visible beside its call, even if
                // that call takes over its contract error below.
                if (is_command_output && !has_command_output(activity)) {
                    result.push_back(block);
                    continue;
                }
                // With a single call the output is represented by the call row, so it is dropped
                // here. Tool rows are dropped even when several calls conflict; command outputs
                // then go on to the choice below, because no one call can claim them.
                if (count->second == 1 || !is_command_output) continue;
            } else if (!has_command_output(activity) || !is_command_output) {
                result.push_back(block);
                continue;
            }
            const auto positions = positions_of(*id);
            // Of the outputs listed for the id only the preferred one survives, at its own place
            // in the list, and it gathers the file references of them all.
            if (preferred_output_index(all, positions) == i) {
                ChatPresentationBlock survivor = block;
                merge_output_file_references(survivor, all, positions);
                result.push_back(std::move(survivor));
            }
            continue;
        }
        if (const auto id = call_row_id(block)) {
            const auto positions = positions_of(*id);
            const auto preferred = preferred_output_index(all, positions);
            const ChatPresentationActivity* output = preferred ? command_merge_activity(canonical[*preferred]) : nullptr;
            // A call absorbs only when it is the sole one for its id and the preferred output
            // carries a locator or a contract error. Two conflicting calls would both claim the
            // same output.
            const bool absorbs = call_counts[*id] == 1 && output &&
                                 (has_command_output(output) || output->command_output_contract_error);
            ChatPresentationBlock copy = block;
            if (!absorbs) {
                // The call does not take the output's detail but still moves up to its time: a
                // call at 100 with a qualifying output at 140 gets 140.
                if (const auto latest = latest_suppressed_output_timestamp(all, positions)) {
                    command_merge_timestamp(copy) = std::max(command_merge_timestamp(copy), *latest);
                }
                result.push_back(std::move(copy));
                continue;
            }
            auto& merged = *command_merge_activity(copy);
            merged.body.reset();
            // Must come before the detail is replaced below, while `merged` still holds the call's
            // own detail.
            syntax::shell::command_text::keep_unsent_row_facts(merged, *output);
            // A contract error replaces the call's detail outright, whatever capture the call had.
            if (output->command_output_contract_error) {
                merged.command_output_contract_error = output->command_output_contract_error;
                merged.detail = output->detail;
            } else if (!has_command_output(&merged) || capture_key(output) > capture_key(&merged)) {
                merged.detail = output->detail;
            }
            command_merge_timestamp(copy) =
                std::max(command_merge_timestamp(copy), command_merge_timestamp(canonical[*preferred]));
            // References come from all listed outputs, not just the preferred one, so dropping the
            // others loses no path.
            merge_output_file_references(copy, all, positions);
            result.push_back(std::move(copy));
            continue;
        }
        result.push_back(block);
    }
    return result;
}

} // namespace tovalo::chat::presentation::content::command_output::merging
