// The WHATWG fragment serialisation of a parsed tree, for the tests that
// check the tree we copy from gumbo is one that markup gives: parsing what it
// writes must give the same tree back.
#pragma once

#include "platform/html/document.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::html {

namespace serialisation {

inline bool is_void(const Node& element) {
    static constexpr std::array<std::string_view, 18> kVoid{"area",  "base",   "basefont", "bgsound", "br",   "col",
                                                            "embed", "frame",  "hr",       "img",     "input", "keygen",
                                                            "link",  "meta",   "param",    "source",  "track", "wbr"};
    if (element.ns != Namespace::Html) return false;
    return std::find(kVoid.begin(), kVoid.end(), element.name) != kVoid.end();
}

inline bool holds_raw_text(const Node* parent) {
    // A noscript too: the parse reads it as a reader that runs scripts does.
    static constexpr std::array<std::string_view, 8> kRaw{"style",    "script",   "xmp",       "iframe",
                                                          "noembed",  "noframes", "plaintext", "noscript"};
    return parent && parent->is_element() && parent->ns == Namespace::Html &&
           std::find(kRaw.begin(), kRaw.end(), parent->name) != kRaw.end();
}

inline void escape(std::string& out, std::string_view text, bool attribute_mode) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') out.append("&amp;");
        else if (c == '<') out.append("&lt;");
        else if (c == '>') out.append("&gt;");
        else if (c == '"' && attribute_mode) out.append("&quot;");
        else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            out.append("&nbsp;");
            ++i;
        } else out.push_back(c);
    }
}

inline void open_tag(std::string& out, const Node& element) {
    out.push_back('<');
    out.append(element.name);
    for (const auto& attribute : element.attributes) {
        out.push_back(' ');
        out.append(attribute.name);
        out.append("=\"");
        escape(out, attribute.value, true);
        out.push_back('"');
    }
    out.push_back('>');
    // The parser drops one line feed right after these start tags, so a text
    // that begins with one keeps it only when another is written before it.
    if (element.ns == Namespace::Html &&
        (element.name == "pre" || element.name == "textarea" || element.name == "listing") &&
        !element.children.empty() && element.children.front()->kind == NodeKind::Text &&
        element.children.front()->data.starts_with('\n')) {
        out.push_back('\n');
    }
}

// Whether nothing comes after `node` in document order but the ends of it
// and of the elements around it.
inline bool ends_document(const Node& node) {
    for (const Node* at = &node; at->parent; at = at->parent) {
        if (at->parent->children.back() != at) return false;
    }
    return true;
}

} // namespace serialisation

// The WHATWG fragment serialisation of `root`'s children.
inline std::string serialise(const Node& root) {
    using namespace serialisation;
    std::string out;
    struct Open {
        const Node* node;
        std::size_t next;
    };
    std::vector<Open> open{{&root, 0}};
    // Past a plaintext start tag the parser reads the rest as its text, end
    // tags included: when it ends the document, the ends of it and of the
    // elements around it are left to the end of the text.
    bool ends_implied = false;
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next >= top.node->children.size()) {
            if (top.node->is_element() && !ends_implied) {
                out.append("</");
                out.append(top.node->name);
                out.push_back('>');
            }
            open.pop_back();
            continue;
        }
        const Node& child = *top.node->children[top.next++];
        switch (child.kind) {
        case NodeKind::Element:
            open_tag(out, child);
            if (child.ns == Namespace::Html && child.name == "plaintext" && ends_document(child)) ends_implied = true;
            if (!is_void(child)) open.push_back({&child, 0});
            break;
        case NodeKind::Text:
            if (holds_raw_text(child.parent)) out.append(child.data);
            else escape(out, child.data, false);
            break;
        case NodeKind::Comment:
            out.append("<!--");
            out.append(child.data);
            out.append("-->");
            break;
        case NodeKind::Doctype:
            out.append("<!DOCTYPE ");
            out.append(child.name);
            out.push_back('>');
            break;
        case NodeKind::Document: break;
        }
    }
    return out;
}

} // namespace tovalo::platform::html
