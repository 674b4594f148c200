// Pure text functions that cut a fetched page down to its readable part
// before it becomes Markdown: the title, the readable fragment, and the small
// pattern helpers they share. They work on text with linear-time patterns
// (no document tree), keep no state and never fail: a pattern that finds
// nothing makes its step find nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::commands::web_page::markdown::html {

// Capture group 1 of the first match; none when the pattern does not compile,
// nothing matches or the group did not take part.
std::optional<std::string> first_regex_capture(std::string_view text, std::string_view pattern);

// The quoted value of `name` in one opening tag, trimmed ("" when empty).
std::optional<std::string> html_attribute_raw_value(std::string_view tag, std::string_view name);
// The same, ASCII lower-cased.
std::optional<std::string> html_attribute_value(std::string_view tag, std::string_view name);

// The title element's text on one line with the five basic references decoded.
std::optional<std::string> html_title(std::string_view page);

// The inner HTML of the first element opened by `opening_pattern`, closed at
// its own closing tag (nested elements of the same name counted); none when
// nothing opens or it is never closed.
std::optional<std::string> extract_matched_element(std::string_view html, std::string_view element,
                                                   std::string_view opening_pattern);
// The first div whose `attribute` holds `word` as a whole word.
std::optional<std::string> first_element_by_attribute(std::string_view html, std::string_view attribute,
                                                      std::string_view word);

// Decorative images dropped, lazy images given a src, page furniture removed,
// then the main content if a known container holds it, else the body, else
// everything left.
std::string readable_html_fragment(std::string_view page);

// The page furniture `readable_html_fragment` removes, in the order it does.
std::span<const std::string_view> removed_element_names();

// One container the readable part may be, tried in the order of
// `readable_parts`. An element of the name whose `attribute` (when named)
// holds `word` as one of its space-separated words; `nested` ends it at its
// own closing tag with nested elements of its name counted, otherwise at the
// first closing tag of its name.
struct ReadablePart {
    std::string_view element;
    std::string_view attribute;
    std::string_view word;
    bool nested;
};
std::span<const ReadablePart> readable_parts();

// Every element `name` removed with its content up to its first closing tag,
// or the lone opening tag when no closing tag follows. Linear in the page
// even when the name is never closed.
std::string remove_elements(std::string_view html, std::string_view name);

} // namespace tovalo::commands::web_page::markdown::html
