// Readers of the members of one Codex thread item. Items are outside input:
// a missing member and one whose value does not fit read alike, as nothing,
// an empty text or an empty list; no reader fails.
#pragma once

#include "agents/codex/history/string_field.hpp"
#include "chat/contracts/timeline.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::history::timeline::items::thread_items::fields {

using history::string_field;

// `string_field` trimmed at both ends; none when nothing is left.
std::optional<std::string> non_empty_string_field(const nlohmann::json& item, std::string_view key);

// The string elements of an array member, others skipped, joined with line
// feeds; not trimmed, but none when the result is blank or the member is no array.
std::optional<std::string> text_array_field(const nlohmann::json& item, std::string_view key);

// The string elements of an array member, trimmed, empty ones dropped; an
// empty list for anything else.
std::vector<std::string> string_array_field(const nlohmann::json& item, std::string_view key);

// The questions of an asynchronous agent message: none unless "delivery" is
// exactly "async", then the readable elements of "questions" (possibly none).
// Any other delivery counts as an unknown one for the parser diagnostics.
std::optional<std::vector<chat::contracts::ChatAgentQuestion>> async_agent_message_field(const nlohmann::json& item);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::fields
