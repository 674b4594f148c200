// The marks of Codex tool calls on timeline entries: from the tool name on an
// activity, which kind of Codex tool it was and how the presentation is to
// treat it (a command, typed input or a control keystroke for a running
// command, a patch, a plan update), and for plan updates the plan itself,
// read from the call's JSON arguments.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovalo::agents::codex::rows::tool_marks {

// One step of an update_plan call's arguments, as sent.
struct UpdatePlanStep {
    std::optional<std::string> step;
    std::optional<std::string> status;

    bool operator==(const UpdatePlanStep&) const = default;
};

// The arguments of an update_plan call: an object (or the array
// [explanation, plan]); a missing explanation is empty, a missing plan has no
// steps. A member of the wrong type (null included for the two top-level
// members) or given twice refuses the whole payload.
struct UpdatePlanPayload {
    std::string explanation;
    std::vector<UpdatePlanStep> plan;

    bool operator==(const UpdatePlanPayload&) const = default;
};

Result<UpdatePlanPayload> read_update_plan_payload(const nlohmann::json& value);

// A live step from a sent one: none when the step text is missing or blank;
// the text trimmed; the trimmed status "completed" or "in_progress" as such,
// anything else (case matters) pending.
std::optional<chat::contracts::ChatLivePlanStep> live_plan_step(const UpdatePlanStep& step);

// Rebuilds the tool's live plan from the activity's body: absent when the body
// is missing, not an update_plan payload, or leaves no step.
void update_plan_snapshot(chat::contracts::ChatTimelineTool& tool, const std::optional<std::string>& body);

// Marks every activity entry from its tool name: a mark once (an existing one
// is kept), the kind on every pass, the live plan of a plan update rebuilt on
// every pass. Entries without an activity are left alone, and an activity
// without a tool record gains none unless something was marked.
void mark_codex_timeline_entries(std::span<chat::contracts::ChatTimelineEntry> entries);

} // namespace tovalo::agents::codex::rows::tool_marks
