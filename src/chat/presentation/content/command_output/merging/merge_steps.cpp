/*
 * Answers the questions the merge asks about rows it addresses by position: how late a group of
 * outputs reaches, which of them to prefer, and where each path sits in a reference list. The
 * functions keep no state and modify no block. Positions are used unchecked, so each must lie
 * within the given span.
 */
#include "chat/presentation/content/command_output/merging/merge_steps.hpp"

#include <tuple>

namespace tovalo::chat::presentation::content::command_output::merging {

namespace {

using presentation::models::blocks::ChatPresentationActivityBlock;
using presentation::models::blocks::ChatPresentationActivityKind;
using presentation::models::blocks::ChatPresentationBlock;
using presentation::models::blocks::ChatPresentationMessageBlock;

std::int64_t timestamp_of(const ChatPresentationBlock& block) {
    return std::visit([](const auto& b) { return b.timestamp; }, block.value);
}

// A contract error rules an activity out first, even if it has a detail. A command-output row
// without a detail is ruled out as well, while a tool row qualifies without one.
bool qualifies(const ChatPresentationBlock& block) {
    const auto* activity_block = std::get_if<ChatPresentationActivityBlock>(&block.value);
    if (!activity_block) return true;
    const auto& activity = activity_block->activity;
    if (activity.command_output_contract_error) return false;
    return activity.detail || activity.kind != ChatPresentationActivityKind::CommandOutput;
}

// Compared from left to right, so the timestamp matters only when the captures are equal:
// generation 3 with 10 bytes beats generation 2 with 5000 bytes, however recent the latter is.
std::tuple<std::uint64_t, std::uint64_t, bool, std::int64_t> preference_key(const ChatPresentationBlock& block) {
    const std::int64_t timestamp = timestamp_of(block);
    const auto* activity_block = std::get_if<ChatPresentationActivityBlock>(&block.value);
    const auto* output = activity_block ? activity_block->activity.command_output() : nullptr;
    const auto* artifact = output ? output->artifact() : nullptr;
    if (!artifact) return {0, 0, false, timestamp};
    return {artifact->generation, artifact->byte_length, artifact->complete, timestamp};
}

} // namespace

std::optional<std::int64_t> latest_suppressed_output_timestamp(std::span<const ChatPresentationBlock> blocks,
                                                               std::span<const std::size_t> indices) {
    // An empty optional, not 0, means nothing was found, so a timestamp of 0 or below is still
    // reported.
    std::optional<std::int64_t> latest;
    for (const std::size_t index : indices) {
        const auto& block = blocks[index];
        if (!qualifies(block)) continue;
        const std::int64_t timestamp = timestamp_of(block);
        if (!latest || timestamp > *latest) latest = timestamp;
    }
    return latest;
}

std::optional<std::size_t> preferred_output_index(std::span<const ChatPresentationBlock> blocks,
                                                  std::span<const std::size_t> candidates) {
    std::optional<std::size_t> best;
    for (const std::size_t index : candidates) {
        // Greater or equal: among equal keys the later candidate wins.
        if (!best || preference_key(blocks[index]) >= preference_key(blocks[*best])) best = index;
    }
    return best;
}

std::map<std::string, std::size_t> file_reference_index(
    std::span<const presentation::models::blocks::ChatPresentationFileReference> references) {
    std::map<std::string, std::size_t> index;
    // Assignment overwrites an earlier entry, so the paths a, b, a give a at 2 and b at 1.
    for (std::size_t i = 0; i < references.size(); ++i) index[references[i].path] = i;
    return index;
}

} // namespace tovalo::chat::presentation::content::command_output::merging
