#include "commands/web_page/markdown/drawn_tree.hpp"

#include "platform/html/element_name.hpp"
#include "platform/text/ascii.hpp"

#include <algorithm>
#include <iterator>

namespace tovalo::commands::web_page::markdown {

namespace {

const GumboNode& child_at(const GumboVector& nodes, unsigned i) { return *static_cast<const GumboNode*>(nodes.data[i]); }

// gumbo has no tag of its own for slot.
bool is_slot(const GumboNode& node) {
    return is_html_element(node) && node.v.element.tag == GUMBO_TAG_UNKNOWN &&
           platform::text::ascii_iequals(platform::html::written_element_name(node.v.element), "slot");
}

// A name the tokenizer made (an ASCII letter first, letters in lower case, no
// white space, "/" or ">") is a valid custom element name when it holds a
// "-" and is none of the names SVG and MathML took before.
bool is_custom_element_name(std::string_view written) {
    if (written.empty() || written.find('-') == std::string_view::npos) return false;
    static constexpr std::string_view kTaken[] = {"annotation-xml", "color-profile",    "font-face",
                                                  "font-face-src",  "font-face-uri",    "font-face-format",
                                                  "font-face-name", "missing-glyph"};
    return std::none_of(std::begin(kTaken), std::end(kTaken),
                        [written](std::string_view taken) { return platform::text::ascii_iequals(written, taken); });
}

// The elements a shadow root can be attached to.
bool can_host_shadow_root(const GumboElement& element) {
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    switch (element.tag) {
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_P:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SPAN:
        return true;
    case GUMBO_TAG_UNKNOWN:
        return is_custom_element_name(platform::html::written_element_name(element));
    default:
        return false;
    }
}

// A template whose start tag asks for a shadow root ("open" or "closed", in
// any letter case).
bool declares_shadow_root(const GumboNode& node) {
    if (node.type != GUMBO_NODE_TEMPLATE || node.v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    const GumboAttribute* mode = gumbo_get_attribute(&node.v.element.attributes, "shadowrootmode");
    return mode && (platform::text::ascii_iequals(mode->value, "open") ||
                    platform::text::ascii_iequals(mode->value, "closed"));
}

const GumboNode* shadow_root(const GumboNode& node) {
    if (node.type != GUMBO_NODE_ELEMENT || !can_host_shadow_root(node.v.element)) return nullptr;
    const GumboVector& children = node.v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        if (const GumboNode& child = child_at(children, i); declares_shadow_root(child)) return &child;
    }
    return nullptr;
}

// What stands in them is a fallback for a browser that cannot show them.
bool draws_no_children(const GumboElement& element) {
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    switch (element.tag) {
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_CANVAS:
        return true;
    default:
        return false;
    }
}

} // namespace

bool is_html_element(const GumboNode& node) {
    return (node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE) &&
           node.v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

std::string_view attribute(const GumboElement& element, const char* name) {
    const GumboAttribute* attr = gumbo_get_attribute(&element.attributes, name);
    return attr ? std::string_view(attr->value) : std::string_view();
}

bool is_drawn(const GumboNode& node) {
    if (node.type == GUMBO_NODE_TEMPLATE) return false;
    if (node.type != GUMBO_NODE_ELEMENT) return true;
    const GumboElement& element = node.v.element;
    // An SVG title, script or style is no more drawn than an HTML one.
    switch (element.tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_DATALIST:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
        return false;
    default:
        break;
    }
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return true;
    if (element.tag == GUMBO_TAG_DIALOG && gumbo_get_attribute(&element.attributes, "open") == nullptr) return false;
    return gumbo_get_attribute(&element.attributes, "hidden") == nullptr;
}

DrawnTree::Children DrawnTree::children(const GumboNode& node, std::size_t tree) {
    const std::size_t mark = trees_.size();
    if (node.type == GUMBO_NODE_DOCUMENT) return {ChildList::of(node.v.document.children), 0, tree, mark};
    const GumboElement& element = node.v.element;
    if (draws_no_children(element)) return {ChildList{}, 0, tree, mark};
    if (const GumboNode* root = shadow_root(node)) {
        return {ChildList::of(root->v.element.children), 0, open_tree(node, *root, tree), mark};
    }
    if (tree != kDocumentTree && is_slot(node)) {
        const ShadowTree& shadow = trees_[tree];
        if (const auto assigned = shadow.assigned.find(&node); assigned != shadow.assigned.end()) {
            return {ChildList{assigned->second.data(), static_cast<unsigned>(assigned->second.size())}, 0,
                    shadow.host_tree, mark};
        }
    }
    return {ChildList::of(element.children), 0, tree, mark};
}

// Each of the host's children other than its shadow root's template, of
// those a slot takes (elements and text), goes to the first slot in tree
// order of the name its slot attribute gives ("" for text, which the
// unnamed slot takes). Another template in the root's tree holds a tree of
// its own: the walk does not enter it. The slots' names are the root's own:
// a map made for this root alone costs what the root holds, where one kept
// for every root would be cleared at the cost of the largest root yet.
std::size_t DrawnTree::open_tree(const GumboNode& host, const GumboNode& root, std::size_t host_tree) {
    ShadowTree& shadow = trees_.emplace_back();
    shadow.host_tree = host_tree;
    std::unordered_map<std::string_view, const GumboNode*> first_slots;
    walk_.assign(1, {&root.v.element.children, 0U});
    while (!walk_.empty()) {
        auto& [nodes, next] = walk_.back();
        if (next == nodes->length) {
            walk_.pop_back();
            continue;
        }
        const GumboNode& node = child_at(*nodes, next++);
        if (node.type != GUMBO_NODE_ELEMENT) continue;
        if (is_slot(node)) first_slots.try_emplace(attribute(node.v.element, "name"), &node);
        walk_.emplace_back(&node.v.element.children, 0U);
    }
    if (!first_slots.empty()) {
        const GumboVector& children = host.v.element.children;
        for (unsigned i = 0; i < children.length; ++i) {
            const GumboNode& child = child_at(children, i);
            std::string_view name;
            if (&child == &root || child.type == GUMBO_NODE_COMMENT) continue;
            if (child.type == GUMBO_NODE_ELEMENT || child.type == GUMBO_NODE_TEMPLATE) {
                name = attribute(child.v.element, "slot");
            }
            if (const auto slot = first_slots.find(name); slot != first_slots.end()) {
                shadow.assigned[slot->second].push_back(children.data[i]);
            }
        }
    }
    return trees_.size() - 1;
}

} // namespace tovalo::commands::web_page::markdown
