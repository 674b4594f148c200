// The facts of a tool call item ("mcpToolCall", dynamic tool calls) that its
// tool activity shows: display name, arguments, result or error text, failure
// or refusal, action title and whether it is the desktop's user-browser tool.
// Items are outside input: an unreadable fact is absent, nothing fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::tool_lifecycle {

inline constexpr std::size_t kToolTextMaxChars = 3500;
inline constexpr std::size_t kActionTitleMaxChars = 96;

// The member names the projection reads the result and the error from, in order of preference.
inline constexpr std::string_view kToolResultKeys[] = {"contentItems", "result", "output"};
inline constexpr std::string_view kToolErrorKeys[] = {"error"};

// The first of the members (null ones skipped) whose text (JSON text for a
// non-text value), decoded from a tool output container, trimmed and bounded
// to 3500 characters, is not blank.
std::optional<std::string> tool_item_value(const nlohmann::json& item, std::span<const std::string_view> keys);

// The "arguments": a text trimmed, another value as pretty JSON (keys in byte
// order); for the desktop's explainer video tool only {"title": ...}.
std::optional<std::string> tool_item_arguments(const nlohmann::json& item);

// A non-null "error", "success" false, a "status" of error or failed (ASCII
// case and surrounding blanks ignored), or a result (object or JSON text)
// whose "isError" is true.
bool tool_item_has_error(const nlohmann::json& item);

// A "status" of declined or rejected, ASCII case and surrounding blanks ignored.
bool tool_item_is_declined(const nlohmann::json& item);

// "arguments"."title", else "appContext"."actionName" (no second try once one
// is text), trimmed; refused when longer than 96 characters or holding a
// control or bidirectional formatting character.
std::optional<std::string> tool_item_action_title(const nlohmann::json& item);

// "{namespace}.{tool}" or the tool alone, cleaned and bounded for display.
std::optional<std::string> tool_item_protocol_name(const nlohmann::json& item);

// The desktop's own "use_user_browser" tool.
bool is_user_browser_tool_item(const nlohmann::json& item);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::tool_lifecycle
