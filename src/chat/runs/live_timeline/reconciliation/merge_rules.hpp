// The rules by which two live versions of one timeline row become one: agent
// replies of one item, a tool call with its output, and the command output
// that the richer version carries.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <optional>

namespace tovalo::chat::runs::live_timeline::reconciliation::merge_rules {

using presentation::models::blocks::ChatPresentationActivity;
using presentation::models::timeline_blocks::ChatTimelineActivityBlock;
using presentation::models::timeline_blocks::ChatTimelineBlock;

// An activity row the interface can show: without a command output it either
// carries an output status or is not a command-output row; with one it has no
// output status and its non-blank "shellCommand" equals the output's command.
bool live_activity_is_displayable(const ChatTimelineActivityBlock& row);

// Both agent replies, at least one live, equal run ids when both are live, and
// equal non-blank trimmed item ids.
bool live_agent_reply_blocks_match(const ChatTimelineBlock& a, const ChatTimelineBlock& b);

// Merges the incoming version of a tool row into `target` (a copy of the
// existing version).
void merge_live_tool_activity_content(ChatTimelineActivityBlock& target, const ChatTimelineActivityBlock& incoming);

// Duration, turn metadata and run id the target lacks, from the incoming row.
void merge_live_activity_metadata(ChatTimelineActivityBlock& target, const ChatTimelineActivityBlock& incoming);

// The preferred version's command and output, then the shell display refreshed.
void adopt_command_output_generation(ChatTimelineActivityBlock& target,
                                     const std::optional<ChatPresentationActivity>& preferred);

// The incoming explainer video's progress, unless it would step back from a
// finished state.
void merge_explainer_video_progress(ChatTimelineActivityBlock& target, const ChatTimelineActivityBlock& incoming);

} // namespace tovalo::chat::runs::live_timeline::reconciliation::merge_rules
