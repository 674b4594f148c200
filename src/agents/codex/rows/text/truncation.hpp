// The bound on the detail text of a Codex activity row. Agent output can be
// any length; the row keeps its end, where the outcome usually stands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::rows::text::truncation {

inline constexpr std::size_t kActivityDetailsMaxChars = 12000;
inline constexpr std::string_view kActivityDetailsTruncationMarker = "\n\n... (truncated)";

// None for a blank text; the trimmed text when it has at most 12000
// characters (Unicode scalar values); otherwise its last 12000 characters
// followed by the marker.
std::optional<std::string> truncate_activity_details(std::string_view text);

} // namespace tovalo::agents::codex::rows::text::truncation
