// The row of an activity that carries a message between agents: the message
// decides the title and the signal, whatever tool or command the entry names.
#pragma once

#include "chat/contracts/inter_agent_message.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "chat/contracts/timeline_tool.hpp"
#include "chat/presentation/models/blocks/activity.hpp"

#include <optional>
#include <string>

namespace tovalo::chat::presentation::activity::detail::agent_rows {

models::blocks::ChatPresentationActivity message_activity_presentation(
    const contracts::ChatTimelineInterAgentMessage& agent_message, const std::optional<std::string>& summary,
    const std::optional<std::string>& text, std::optional<contracts::ChatTimelineActivityKind> activity_kind,
    const std::optional<std::string>& tool_call_id, contracts::ChatToolOutputStatus output_status);

} // namespace tovalo::chat::presentation::activity::detail::agent_rows
