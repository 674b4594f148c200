// Elements' names as the tokenizer read them, for the names gumbo has no tag
// of its own for (custom elements, slot, today's new ones): gumbo keeps only
// the text of the start tag for those.
//
// Include only from files that parse with gumbo themselves.
#pragma once

#include <gumbo.h>

#include <string>
#include <string_view>

namespace tovalo::platform::html {

// The name in a tag's text as the tokenizer reads it: up to its own white
// space (tab, line feed, form feed, carriage return, space), "/" or ">",
// letters as written. gumbo's gumbo_tag_from_original_text cuts at C
// isspace, which also counts U+000B: "<col\vx>" would name a void col.
std::string_view written_tag_name(GumboStringPiece tag);

// The name in an element's start tag as written: the tokenizer begins a
// tag's text where an ignored "</>" before it began ("</><search>" is the
// start tag of search). Empty for an element the parser made without a tag.
std::string_view written_element_name(const GumboElement& element);

// An element's local name: HTML ones in lower case, SVG ones in their own
// letter case, a NUL as U+FFFD.
std::string gumbo_element_name(const GumboElement& element);

} // namespace tovalo::platform::html
