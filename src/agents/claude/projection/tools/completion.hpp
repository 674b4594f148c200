// Completing a Claude call activity with its result: the row becomes a tool
// output carrying the result, the applied patch, the lines read, the sent
// message's delivery, or the generic tool's request and result.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tovalo::agents::claude::projection::tools::completion {

// `result` is the record's "tool_use_result" (JSON null when there is none);
// a call closed without a result passes no text and no error.
void complete(chat::contracts::ChatTimelineActivity& activity, const std::optional<std::string>& result_text,
              bool has_image, bool is_error, const nlohmann::json& result);
void complete_read(chat::contracts::ChatTimelineActivity& activity, const std::string& text, bool has_image,
                   const nlohmann::json& result);
void keep_request_and_result(chat::contracts::ChatTimelineActivity& activity,
                             const std::optional<std::string>& result_text);
// The error text says the user refused the call.
bool declined(const std::optional<std::string>& text);

} // namespace tovalo::agents::claude::projection::tools::completion
