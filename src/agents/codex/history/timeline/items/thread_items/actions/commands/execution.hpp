// The timeline rows of a "commandExecution" item: the command row and, once the
// command has finished, the row of its output (the printed text, or where the
// app-server or the desktop's store keeps it). A command that only wraps a plan
// update is shown as the plan row instead.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::execution {

inline constexpr std::string_view kCommandTitle = "Command";
inline constexpr std::string_view kPlanUpdatedTitle = "Plan updated";
inline constexpr std::string_view kOutputAvailableText = "Command output available. Open to view.";

// The command row "app-command-{id}", then the output row "app-command-{id}-output"
// one millisecond later. `thread_id` is given for history pages only (the
// app-server's output source needs it); the id prefix is the turn id in
// history, and the ids fall back to "{prefix}-{timestamp}" without an item id.
std::vector<chat::contracts::ChatTimelineEntry> command_execution_entries(const std::optional<std::string>& thread_id,
                                                                          std::string_view id_prefix,
                                                                          std::int64_t timestamp,
                                                                          std::uint64_t ordinal,
                                                                          const nlohmann::json& item, bool completed);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::execution
