// The activity of a Claude tool call row and of a shell command's output
// row: which tool, on what, in which presentation family.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::claude::projection::tools {

// The detail format an activity carries: Markdown, plain text, or the
// presentation's default for the activity's kind.
enum class DetailFormat : std::uint8_t { Markdown, PlainText, Default };

void set_detail_format(chat::contracts::ChatTimelineActivity& activity, DetailFormat format);

chat::contracts::ChatTimelineActivity tool_activity(chat::contracts::ChatTimelineActivityKind kind,
                                                    std::string_view title, std::string_view tool_use_id,
                                                    std::optional<std::string> subject,
                                                    std::optional<std::string> detail,
                                                    std::optional<std::string> command);
chat::contracts::ChatTimelineActivity call_activity(std::string_view name, std::string_view tool_use_id,
                                                    const nlohmann::json& input);
// The finished output of a "Bash" or "Monitor" call that can be read back
// through `source`; `error` is the result text of a failed call.
chat::contracts::ChatTimelineActivity command_output_activity(
    std::string_view name, std::string_view command, const chat::contracts::ProtocolCommandOutputDescriptor& source,
    const std::optional<std::string>& error, const nlohmann::json& result, std::int64_t elapsed_ms);

// The input as compact JSON; invalid UTF-8 is replaced, so this cannot fail.
std::string compact_json(const nlohmann::json& value);

} // namespace tovalo::agents::claude::projection::tools
