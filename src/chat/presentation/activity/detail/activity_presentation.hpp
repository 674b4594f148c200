// One activity entry of a timeline (a tool call, a tool output, a reasoning
// text, an event) made into one finished activity row: which kind of row it
// is, its wording, status, detail pane, file references and read-file facts.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "chat/contracts/inter_agent_message.hpp"
#include "chat/contracts/timeline.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "chat/contracts/timeline_tool.hpp"
#include "chat/contracts/tool.hpp"
#include "chat/presentation/models/blocks/activity.hpp"

#include <optional>
#include <string>

namespace tovalo::chat::presentation::activity::detail {

struct ActivityEntryValues {
    // The caller's fallback name of the row: the marker's label, the entry's
    // title, the tool's action label, or "Activity".
    std::string name;
    std::optional<std::string> fallback_summary;  // the entry's trimmed summary text
    std::optional<std::string> text;              // argument text of a call, output text of an output
    std::optional<bool> plain_text;               // absent counts as plain text for the body
    std::optional<contracts::ChatLivePlan> live_plan;
    std::optional<contracts::ChatTimelineActivityKind> activity_kind;
    std::optional<std::string> tool_call_id;  // trimmed
    std::optional<contracts::ChatTimelineInterAgentMessage> agent_message;
    std::optional<std::string> workspace_root;    // the session's project directory
    std::optional<std::string> explicit_command;  // a shell command the entry names itself
    std::optional<contracts::ChatTimelineCommandOutput> command_output;
    std::optional<contracts::CapturedBrowserMarkdown> browser_capture;
    std::optional<contracts::ChatTimelineTool> tool;
    // Paths are shown relative to it; callers pass `path_resolver::home_directory()`.
    std::optional<std::string> home;
};

models::blocks::ChatPresentationActivity canonical_activity_presentation_with_browser_markdown(
    const ActivityEntryValues& entry);

} // namespace tovalo::chat::presentation::activity::detail
