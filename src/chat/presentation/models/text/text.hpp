// Small text functions the presentation layer shares: optional trimmed texts,
// tool call ids, comparison forms, unescaping of agent texts, path basenames.
// White space is the Unicode White_Space set throughout.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::models::text {

// A trimmed copy; none when nothing is left.
std::optional<std::string> non_empty(std::string_view text);
std::optional<std::string> non_empty_opt(const std::optional<std::string>& text);

// "call_" or "ctc_" followed by ASCII letters and digits, or "ctco_" followed
// by a UUID in its 8-4-4-4-12 form (either letter case). The text is not trimmed.
bool is_call_id_like(std::string_view text);

// White-space runs collapsed to one blank, ends dropped, ASCII letters lowered:
// the form in which live rows and saved rows are compared.
std::string normalized_timeline_text(std::string_view text);

// Undoes up to three layers of the escaping agents leave in tool texts: a JSON
// string literal around the text, or written-out "\n", "\t", "\"" sequences.
// Texts that begin with "[" or "{" keep their escapes. None for a blank text.
std::optional<std::string> canonicalize_presentation_text(std::string_view text);

// The last component of a path, backslashes read as "/"; empty when the path
// ends with a separator.
std::string basename(std::string_view path);

} // namespace tovalo::chat::presentation::models::text
