// The collaboration items of a Codex thread tree: a message between two agents
// ("interAgentCommunication"), and an agent's call of a collaboration tool
// ("collabAgentToolCall"), which shows only when it failed.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::history::timeline::items::thread_items::collaboration {

// A message row from the item's author, or nothing when the item is
// incomplete, its content is of another kind, or the author names no agent.
std::optional<chat::contracts::ChatTimelineEntry> inter_agent_communication_entry(std::int64_t timestamp,
                                                                                   const nlohmann::json& item);

// The payload of a framed text ("Message Type: ...", "Task name: {recipient}",
// "Sender: {author}", "Payload:") when the frame names this item's recipient
// and author and the payload is not blank; the whole text otherwise.
std::string inter_agent_communication_content(const nlohmann::json& item, std::string_view text);

// "status" is exactly "failed".
bool collab_tool_call_failed(const nlohmann::json& item);

// The first receiver's state message (in "receiverThreadIds" order, else the
// lowest thread id), then the prompt, joined by a blank line.
std::optional<std::string> failed_call_details(const nlohmann::json& item);

// The rows of a collaboration tool call: one for a failed call of a known
// tool, none otherwise; an unknown tool is counted for the parser diagnostics.
std::vector<chat::contracts::ChatTimelineEntry> collab_agent_tool_call_entries(std::string_view id_prefix,
                                                                               std::int64_t timestamp,
                                                                               const nlohmann::json& item);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::collaboration
