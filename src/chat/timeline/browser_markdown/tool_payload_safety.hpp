// Bounds for texts of tool calls that come from outside the program (page
// titles and text from the user's browser, tool names chosen by an agent or a
// tool server, argument values), the cleaning of tool names that could
// disguise what is shown, and the test for the program's own tools.
// Lengths count characters (Unicode scalar values), not bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::timeline::browser_markdown::tool_payload_safety {

inline constexpr std::string_view kTruncationMarker = "... (truncated)";
inline constexpr std::size_t kBrowserTitleMaxChars = 200;
inline constexpr std::size_t kToolDisplayNameMaxChars = 96;
// The program's own tool namespace; its tools may also be reported under the
// prefixes "tovalo." and "mcp__tovalo__".
inline constexpr std::string_view kFirstPartyNamespace = "tovalo";

// None for a blank text; a text longer than `max_chars` becomes its first
// `max_chars` - 16 characters, trailing white space removed, a line feed and
// the marker (within `max_chars` when that is at least 16). A text that fits is
// returned untrimmed.
std::optional<std::string> bounded_text(std::string_view text, std::size_t max_chars);

std::optional<std::string> bounded_browser_title(std::string_view title);

// Exact, case-sensitive: a blank namespace allows the prefixed forms, any other
// namespace must be the program's own.
bool is_first_party_tool_name(const std::optional<std::string>& tool_namespace, std::string_view reported_name,
                              std::string_view expected_name);

// "namespace.name" or the name, without directional formatting characters,
// runs of white space and control characters as one space, at most 96
// characters; "unknown tool" when nothing is left.
std::string bounded_tool_display_name(const std::optional<std::string>& tool_namespace, std::string_view name);

} // namespace tovalo::chat::timeline::browser_markdown::tool_payload_safety
