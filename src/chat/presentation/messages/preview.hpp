// One-line previews of message texts for session message rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::messages {

inline constexpr std::size_t kPreviewMaxChars = 160;

// The words of a Markdown text (tables, strikethrough and task lists read as
// such) on one line: text and inline code as written, raw HTML without its
// tags, block ends and breaks as spaces, white space runs as one space. None
// when no word is left. "No preview: {why}" when cmark-gfm cannot be opened.
std::optional<std::string> one_line(std::string_view markdown);

// The text without trailing white space, ",", ".", ":", ";" and "…".
std::string_view without_end_punctuation(std::string_view text);

// The text with trailing "…"/"..." removed, cut to 159 characters and ended
// with "…"; unchanged when it fits in 160 characters, had no trailing dots and
// no ellipsis is forced.
std::string preview_line(std::string_view text, bool force_ellipsis);

// The one-line primary, ended with "…" when a different fallback says more;
// the one-line fallback when the primary has no words.
std::optional<std::string> message_preview(const std::optional<std::string>& primary,
                                           const std::optional<std::string>& fallback);

} // namespace tovalo::chat::presentation::messages
