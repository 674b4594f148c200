// Text operations shared by the presentations of the program's own tools.
// Lengths count characters (Unicode scalar values), never bytes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::content::app_tools::known_tools::text {

// Element names in titles.
inline constexpr std::size_t kNameMaxChars = 60;
// Subtitles, bodies, page contexts and failure reasons.
inline constexpr std::size_t kLineMaxChars = 220;

// A member that is a non-negative JSON integer (a fraction such as 2.0 does
// not count); none unless the arguments are an object.
std::optional<std::uint64_t> argument_u64(const nlohmann::json* arguments, std::string_view key);
// A member that is a JSON string with something besides white space, trimmed.
std::optional<std::string> argument_string(const nlohmann::json* arguments, std::string_view key);
// The member is exactly the JSON value true.
bool argument_flag(const nlohmann::json* arguments, std::string_view key);

// The text trimmed; beyond `max_chars` characters cut, trailing white space
// removed and "…" appended.
std::string bounded_text(std::string_view text, std::size_t max_chars);

// Words between "_" and "-" joined by spaces, the first character upper-cased
// with its full mapping.
std::string sentence_case(std::string_view text);

// The first non-blank line, trimmed.
std::optional<std::string_view> first_non_empty_line(std::string_view text);

// The first non-blank line without a leading "Browser `action` failed: " and
// without backticks, bounded to 220 characters.
std::optional<std::string> failure_reason(std::string_view text);

// "Mobile notification requested", any ASCII case, trailing dots ignored.
bool is_notification_acknowledgement(const std::optional<std::string>& text);

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::text
