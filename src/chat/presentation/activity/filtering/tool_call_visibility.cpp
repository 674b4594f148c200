#include "chat/presentation/activity/filtering/tool_call_visibility.hpp"

#include "chat/presentation/activity/filtering/tool_output_suppression.hpp"

namespace tovalo::chat::presentation::activity::filtering {

using contracts::ChatTimelineActivityKind;
using contracts::ChatToolCategory;

bool should_keep_activity_block(const std::optional<contracts::ChatTimelineActivity>& activity) {
    if (!activity) return true;
    if (activity->patch || activity->command_output) return true;
    if (should_suppress_tool_output_activity(activity)) return false;
    if (activity->activity_kind != ChatTimelineActivityKind::ToolCall || !activity->tool) return true;
    if (activity->tool->category == ChatToolCategory::Edit) return false;
    if (activity->tool->category == ChatToolCategory::Category2) {
        return normalize_activity_text(activity->summary_text).has_value();
    }
    return true;
}

} // namespace tovalo::chat::presentation::activity::filtering
