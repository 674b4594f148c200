// The program's own tools by name, and their arguments read and cleaned for display.
#pragma once

#include "chat/presentation/content/app_tools/known_tools/presentation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::content::app_tools::known_tools::protocol {

inline constexpr std::array<std::string_view, 10> kAppToolNames{
    "create_goal",           "get_goal",        "send_mobile_notification", "maintain_sessions",
    "manage_sessions",       "use_user_browser", "synthesize_speech",       "create_explainer_video",
    "extract_video_context", "send_session_message"};

// Added by the tool runtime to find a call's session; never shown.
inline constexpr std::array<std::string_view, 5> kRoutingArguments{"runId", "sessionId", "targetSessionId",
                                                                   "projectDirectory", "targetAppSessionId"};
inline constexpr std::string_view kUnparsedArguments = "Arguments could not be parsed.";
inline constexpr std::size_t kArgumentsMaxChars = 12000;

constexpr std::string_view tool_name(KnownAppTool tool) {
    return kAppToolNames[static_cast<std::size_t>(tool)];
}

// The trimmed name, bare or behind the prefixes "tovalo." and "mcp__tovalo__"; exact case.
std::optional<KnownAppTool> app_tool_from_name(std::string_view name);

// The trimmed text as JSON; a JSON string is read as JSON once more (agents
// sometimes encode arguments twice). Text deeper than the reader's nesting
// limit is not JSON.
std::optional<nlohmann::json> parse_arguments(const std::optional<std::string>& text);

// The value without routing members, at every depth.
nlohmann::json without_routing_arguments(const nlohmann::json& value);

// The value without routing members as indented JSON with sorted keys, at
// most 12000 characters; none when an empty object is left. Without a value:
// "Arguments could not be parsed." for a text that is not blank.
std::optional<std::string> sanitized_arguments(const std::optional<std::string>& text,
                                               const nlohmann::json* parsed);

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::protocol
