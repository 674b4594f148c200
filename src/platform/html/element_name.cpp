/*
 * Settles an element's name by trying gumbo's SVG spellings, then its name for a known tag, then
 * the start tag's own text. The views handed out on the way point into the parsed text, which must
 * outlive them.
 */
#include "platform/html/element_name.hpp"

#include "platform/text/ascii.hpp"

namespace tovalo::platform::html {

std::string_view written_tag_name(GumboStringPiece tag) {
    // Two bytes at least, since the next test reads data[1].
    if (!tag.data || tag.length < 2 || tag.data[0] != '<') return {};
    const auto is_tag_space = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
    const std::size_t start = tag.data[1] == '/' ? 2 : 1;
    std::size_t end = start;
    while (end < tag.length && !is_tag_space(tag.data[end]) && tag.data[end] != '/' && tag.data[end] != '>') ++end;
    return {tag.data + start, end - start};
}

std::string_view written_element_name(const GumboElement& element) {
    GumboStringPiece tag = element.original_tag;
    // A text that is only "</>" stays whole and yields an empty name: start and end both stop at
    // 2.
    while (tag.data && tag.length > 3 && std::string_view(tag.data, 3) == "</>") {
        tag.data += 3;
        tag.length -= 3;
    }
    return written_tag_name(tag);
}

std::string gumbo_element_name(const GumboElement& element) {
    const std::string_view written = written_element_name(element);
    // Must come before the known-tag lookup, whose lower-case names would turn foreignObject into
    // foreignobject.
    if (element.tag_namespace == GUMBO_NAMESPACE_SVG && !written.empty()) {
        GumboStringPiece piece{written.data(), written.size()};
        if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return adjusted;
    }
    if (element.tag != GUMBO_TAG_UNKNOWN) {
        if (const char* known = gumbo_normalized_tagname(element.tag); known && *known) return known;
    }
    // As the tokenizer reads the name: ASCII letters in lower case, a NUL as U+FFFD.
    std::string name;
    for (const char c : written) {
        if (c == '\0') name.append("\xEF\xBF\xBD");
        else name.push_back(text::ascii_lower(c));
    }
    return name;
}

} // namespace tovalo::platform::html
