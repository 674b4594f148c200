#include "commands/web_page/markdown/html.hpp"

#include "platform/html/element_name.hpp"
#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace tovalo::commands::web_page::markdown::html {

namespace {

using platform::text::ascii_iequals;

// Runs of Unicode white space become one space.
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (const auto& ch : utils::text::decode_lossy(text)) {
        if (utils::text::is_unicode_whitespace(ch.cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(text.substr(ch.offset, ch.length));
    }
    return out;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// An attribute's value as the preview compares it: trimmed and ASCII
// lower-cased; none when the element has no such attribute.
std::optional<std::string> compared_value(const GumboElement& element, const char* name) {
    const GumboAttribute* attr = gumbo_get_attribute(&element.attributes, name);
    if (!attr) return std::nullopt;
    std::string value(utils::text::trim(attr->value));
    for (char& c : value) c = platform::text::ascii_lower(c);
    return value;
}

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Whether `word` is one of the words of `value` split at ASCII white space,
// as a class list is, in any letter case.
bool holds_word(std::string_view value, std::string_view word) {
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && is_ascii_whitespace(value[i])) ++i;
        std::size_t end = i;
        while (end < value.size() && !is_ascii_whitespace(value[end])) ++end;
        if (end > i && ascii_iequals(value.substr(i, end - i), word)) return true;
        i = end;
    }
    return false;
}

constexpr std::array<std::string_view, 23> kRemovedElements{
    "script", "style", "noscript", "svg", "canvas", "iframe", "picture", "source",
    "header", "footer", "nav", "aside", "form", "button", "input", "select", "textarea",
    "devsite-header", "devsite-book-nav", "devsite-content-footer", "devsite-bookmark",
    "devsite-cookie-notification-bar", "devsite-progress"};

// The removed names by gumbo's tag, and those gumbo has no tag for (custom
// elements, picture), which only the name in the start tag tells.
struct RemovedNames {
    std::array<bool, GUMBO_TAG_LAST + 1> tags{};
    std::vector<std::string_view> untagged;

    RemovedNames() {
        for (const std::string_view name : kRemovedElements) {
            const GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
            if (tag == GUMBO_TAG_UNKNOWN) untagged.push_back(name);
            else tags[tag] = true;
        }
    }

    bool holds(const GumboElement& element) const {
        if (element.tag != GUMBO_TAG_UNKNOWN) return element.tag <= GUMBO_TAG_LAST && tags[element.tag];
        const std::string_view written = platform::html::written_element_name(element);
        return std::any_of(untagged.begin(), untagged.end(),
                           [written](std::string_view name) { return ascii_iequals(written, name); });
    }
};

const RemovedNames& removed_names() {
    static const RemovedNames names;
    return names;
}

constexpr std::array<ReadablePart, 7> kReadableParts{{
    {"div", "class", "devsite-article-body"},
    {"div", "id", "feature-bullets"},
    {"div", "id", "dp-container"},
    {"div", "role", "main"},
    {"article", "", ""},
    {"main", "", ""},
    {"body", "", ""},
}};

struct PartTags {
    std::array<GumboTag, kReadableParts.size()> tags{};
    PartTags() {
        for (std::size_t i = 0; i < kReadableParts.size(); ++i) {
            const std::string_view name = kReadableParts[i].element;
            tags[i] = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
        }
    }
};

bool is_part(const GumboNode& node, std::size_t index) {
    static const PartTags part_tags;
    if (!is_html_element(node) || node.v.element.tag != part_tags.tags[index]) return false;
    const ReadablePart& part = kReadableParts[index];
    if (part.attribute.empty()) return true;
    const GumboAttribute* attr = gumbo_get_attribute(&node.v.element.attributes, part.attribute.data());
    return attr && holds_word(attr->value, part.word);
}

} // namespace

std::optional<std::string> html_title(const GumboNode& document) {
    const GumboNode* title = nullptr;
    // The document's tree in tree order; a template's content, a shadow root
    // among them, is a tree of its own.
    std::vector<std::pair<const GumboVector*, unsigned>> open{{&document.v.document.children, 0U}};
    while (!open.empty() && !title) {
        auto& [nodes, next] = open.back();
        if (next == nodes->length) {
            open.pop_back();
            continue;
        }
        const auto& node = *static_cast<const GumboNode*>(nodes->data[next++]);
        if (node.type != GUMBO_NODE_ELEMENT) continue;
        if (node.v.element.tag_namespace == GUMBO_NAMESPACE_HTML && node.v.element.tag == GUMBO_TAG_TITLE) {
            title = &node;
        } else {
            open.emplace_back(&node.v.element.children, 0U);
        }
    }
    if (!title) return std::nullopt;
    std::string text;
    const GumboVector& children = title->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto& child = *static_cast<const GumboNode*>(children.data[i]);
        if (child.type == GUMBO_NODE_TEXT || child.type == GUMBO_NODE_WHITESPACE) text.append(child.v.text.text);
    }
    std::string collapsed = collapse_whitespace(text);
    const auto trimmed = utils::text::trim(collapsed);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::span<const std::string_view> removed_element_names() { return kRemovedElements; }

bool is_decorative_image(const GumboElement& image) {
    if (compared_value(image, "aria-hidden") == "true" || compared_value(image, "role") == "presentation") return true;
    if (utils::text::is_blank(compared_value(image, "alt").value_or(""))) return true;
    const std::string cls = compared_value(image, "class").value_or("");
    if (contains(cls, "avatar") || contains(cls, "icon") || contains(cls, "theme-dark-image")) return true;
    auto source = compared_value(image, "src");
    if (!source) source = compared_value(image, "data-src");
    const std::string src = source.value_or("");
    return contains(src, "avatar") || contains(src, "icon") || contains(src, "logo");
}

bool is_left_out(const GumboNode& node) {
    if (node.type != GUMBO_NODE_ELEMENT) return false;
    const GumboElement& element = node.v.element;
    if (removed_names().holds(element)) return true;
    return element.tag == GUMBO_TAG_IMG && element.tag_namespace == GUMBO_NAMESPACE_HTML && is_decorative_image(element);
}

std::string_view image_source(const GumboElement& image) {
    if (const GumboAttribute* src = gumbo_get_attribute(&image.attributes, "src")) return src->value;
    for (const char* lazy : {"data-src", "data-original", "data-lazy-src"}) {
        if (const GumboAttribute* source = gumbo_get_attribute(&image.attributes, lazy)) {
            return utils::text::trim(source->value);
        }
    }
    return {};
}

std::span<const ReadablePart> readable_parts() { return kReadableParts; }

// One walk finds the first element of each container the page draws, up to
// the best found so far (a later element can only be a later container's
// first). It stops at an element of the first container, with the roots
// around it open; otherwise it closes them all, and a second walk, only when
// the element stands in a shadow root, goes back to it to open them again.
FoundPart readable_part(const GumboNode& document, DrawnTree& drawn) {
    std::size_t best = kReadableParts.size();
    FoundPart found{&document, DrawnTree::kDocumentTree};
    walk_drawn_tree(document, DrawnTree::kDocumentTree, drawn, [&](const GumboNode& node, std::size_t tree) {
        if (node.type != GUMBO_NODE_ELEMENT || is_left_out(node)) return Walk::Skip;
        for (std::size_t i = 0; i < best; ++i) {
            if (is_part(node, i)) {
                best = i;
                found = {&node, tree};
                break;
            }
        }
        return best == 0 ? Walk::Stop : Walk::Descend;
    });
    if (best == 0 || found.tree == DrawnTree::kDocumentTree) return found;
    walk_drawn_tree(document, DrawnTree::kDocumentTree, drawn, [&](const GumboNode& node, std::size_t tree) {
        if (&node != found.node) return is_left_out(node) ? Walk::Skip : Walk::Descend;
        found.tree = tree;
        return Walk::Stop;
    });
    return found;
}

} // namespace tovalo::commands::web_page::markdown::html
