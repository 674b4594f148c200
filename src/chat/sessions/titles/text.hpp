// What a session is titled: the text a title is made from, the provisional
// title shown at once, and the cleaning that turns an agent's answer into a
// usable title. Pure text functions; lengths count characters, not bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::sessions::titles::text {

inline constexpr std::size_t kMaxTitleChars = 36;
inline constexpr std::string_view kFreshChatTitle = "Fresh chat";

// The body of a message from another session exactly as its envelope holds
// it; any other text trimmed.
std::string title_source_text(std::string_view message);

// The first four words of the first non-blank line, cleaned; "Fresh chat"
// when nothing usable is left. Never empty.
std::string local_title_from_first_message(std::string_view source);

// The first non-blank line without quotes, markdown marks, a "Title:" prefix
// and trailing punctuation, cut to 36 characters at a word boundary; none when
// nothing usable is left.
std::optional<std::string> clean_generated_title(std::string_view raw);

} // namespace tovalo::chat::sessions::titles::text
