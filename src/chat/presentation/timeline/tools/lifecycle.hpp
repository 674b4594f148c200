// A tool call and its output, reported as two rows, folded into one row at the
// call's place with the call's title and the output's result.
#pragma once

#include "chat/presentation/models/blocks/activity.hpp"
#include "chat/presentation/models/blocks/blocks.hpp"

#include <optional>
#include <vector>

namespace tovalo::chat::presentation::timeline::tools::lifecycle {

// The combined row; the result is an output row. The inputs are unchanged.
models::blocks::ChatPresentationActivity merge_tool_call_activity_with_output(
    const models::blocks::ChatPresentationActivity& call, const models::blocks::ChatPresentationActivity& output);

// Present only when one is the call and the other the output (either order)
// of one tool call: both "tool" rows with the same non-blank trimmed id.
std::optional<models::blocks::ChatPresentationActivity> merge_tool_lifecycle_activities(
    const models::blocks::ChatPresentationActivity& a, const models::blocks::ChatPresentationActivity& b);

// Ids with exactly one call and one output fold; every other row stays.
std::vector<models::blocks::ChatPresentationBlock> merge_tool_lifecycle_blocks(
    std::vector<models::blocks::ChatPresentationBlock> blocks);

} // namespace tovalo::chat::presentation::timeline::tools::lifecycle
