// File edits of Claude's edit tools as unified patches: a provisional patch
// from the call's input (the replaced and added lines, or the whole new
// file), completed from the hunks the tool reports it applied.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::claude::projection::tools::edits {

// None for tools other than "Edit", "MultiEdit", "Write" and "NotebookEdit",
// and for an input of the wrong shape or one that changes nothing.
std::optional<chat::contracts::ChatActivityPatch> file_patch(std::string_view name, std::string_view tool_use_id,
                                                             const nlohmann::json& input);
// A value that is not a text counts as the empty text; none when both are equal.
std::optional<std::string> edit_hunk(const nlohmann::json& old_text, const nlohmann::json& new_text);
std::optional<chat::contracts::ChatFileChange> update(std::string_view path, const std::vector<std::string>& hunks);
std::vector<std::string> added(std::string_view text);
// Marks the patch completed and, where the result record carries the applied
// hunks, shows them instead of the provisional diff.
void complete_patch(chat::contracts::ChatActivityPatch& patch, const nlohmann::json& result);

} // namespace tovalo::agents::claude::projection::tools::edits
