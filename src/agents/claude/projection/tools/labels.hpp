// What a Claude tool call is about, read from its name and input: the tool
// record's marks (file, search path, plan, subject, known-tool number,
// presentation family) and the labels shared with the result rows.
#pragma once

#include "chat/contracts/timeline_tool.hpp"
#include "chat/contracts/tool.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::agents::claude::projection::tools::labels {

// The number a known tool name carries in the tool record (exact case), none
// for every other name.
std::optional<std::uint8_t> known_tool_number(std::string_view name);

chat::contracts::ChatTimelineTool tool_marks(std::string_view name, const nlohmann::json& input);
std::optional<std::string> tool_subject(std::string_view name, const nlohmann::json& input);
// The first subject key holding a non-blank text, with that text trimmed.
std::optional<std::pair<std::string_view, std::string>> subject_field(const nlohmann::json& input);
std::optional<std::string> subject_file_path(const nlohmann::json& input);
// The last component of a path ("/" or "\" separated); the text itself when
// it is empty or only separators.
std::string file_name(std::string_view path);
std::optional<chat::contracts::ChatLivePlan> todo_plan(const nlohmann::json& input);

} // namespace tovalo::agents::claude::projection::tools::labels
