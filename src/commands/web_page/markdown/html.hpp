// The steps that cut a fetched page down to its readable part before it
// becomes Markdown: the title, the page furniture and decorative images left
// out, lazy images' sources, and the container that holds the readable part.
// They read the tree the parser built of the page, once, as a browser draws
// it (drawn_tree.hpp): a comment, an attribute's value, the text of a script
// or a textarea and a template's content are never elements to them.
//
// Include only from files that parse with gumbo themselves.
#pragma once

#include "commands/web_page/markdown/drawn_tree.hpp"

#include <gumbo.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::commands::web_page::markdown::html {

// The text of the document's first title element, on one line: runs of
// white space become one space, the ends trimmed; none when there is no
// title element or its text is blank. Only the document's own tree counts:
// not a template's content, a shadow root or an SVG title.
std::optional<std::string> html_title(const GumboNode& document);

// The page furniture the preview leaves out, element and content.
std::span<const std::string_view> removed_element_names();

// An image that only decorates: hidden from assistive technology, without
// alternative text, or whose class or source names an avatar, an icon or a
// logo.
bool is_decorative_image(const GumboElement& image);

// Whether the preview leaves `node` out with all it holds: page furniture
// or a decorative image.
bool is_left_out(const GumboNode& node);

// The address an image the preview keeps shows: its src, even empty, else
// the first lazy-loading source it has.
std::string_view image_source(const GumboElement& image);

// One container the readable part may be, tried in the order of
// `readable_parts`: an HTML element of the name whose `attribute` (when
// named) holds `word` as one of its space-separated words, in any letter case.
struct ReadablePart {
    std::string_view element;
    std::string_view attribute;
    std::string_view word;
};
std::span<const ReadablePart> readable_parts();

// Where the readable part stands in the drawn tree: the first element
// of the first container of `readable_parts` that the page draws outside
// the furniture, else the document itself. The trees of the shadow roots
// around it are left open in `drawn`, so that its content is drawn where it
// stands.
struct FoundPart {
    const GumboNode* node = nullptr;
    std::size_t tree = DrawnTree::kDocumentTree;
};
FoundPart readable_part(const GumboNode& document, DrawnTree& drawn);

} // namespace tovalo::commands::web_page::markdown::html
