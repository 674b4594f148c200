// An HTML5 document parsed by the WHATWG algorithm (gumbo), held as a small
// tree of our own for queries: it is never written back (a caller that
// changes a page edits its text where the elements' source spans say), so
// what gumbo gets wrong about a tree never reaches a page.
//
// Nodes live in the document's own store and are never freed one by one, so a
// deep tree costs no stack to drop; walks keep their own stacks.
#pragma once

#include "platform/html/parse_budget.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::html {

enum class NodeKind { Document, Doctype, Element, Text, Comment };
enum class Namespace { Html, Svg, MathMl };
enum class AttributeNamespace { None, XLink, Xml, Xmlns };

struct Attribute {
    // The qualified name as serialised: "xlink:href" for the XLink attribute
    // of a foreign element, "viewBox" with its SVG letter case.
    std::string name;
    std::string value;
    // Only a foreign element's attributes of a few names are in one: an
    // "xml:base" is in none, an "xml:lang" in the XML namespace.
    AttributeNamespace ns = AttributeNamespace::None;
};

// Where an element's own tags stand in the text it was parsed from, as byte
// offsets, so that a caller can edit that text in place of serialising the
// tree. Each is npos where there is no such tag: an implied start tag, an
// element ended without an end tag of its own name (by another element, an
// outer end tag or the end of the text), a node of an inserted fragment.
// A copy that the parser made of a formatting element (reopening it after
// misnested tags) carries the tags of the element it copied.
struct SourceSpan {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t begin = npos;          // the start tag's "<"
    std::size_t start_tag_end = npos;  // just past its ">"
    std::size_t end = npos;            // just past the ">" of its own end tag
};

struct Node {
    NodeKind kind = NodeKind::Element;
    Namespace ns = Namespace::Html;
    // An element's local name (HTML lower case, SVG and MathML names with
    // their own letter case); a doctype's name.
    std::string name;
    std::vector<Attribute> attributes;
    // A text's or a comment's data.
    std::string data;
    Node* parent = nullptr;
    std::vector<Node*> children;
    // An element's tags in the parsed text.
    SourceSpan source;

    bool is_element() const { return kind == NodeKind::Element; }
    bool is_html(std::string_view local_name) const {
        return kind == NodeKind::Element && ns == Namespace::Html && name == local_name;
    }
    // The value of the attribute with exactly this qualified name.
    const std::string* attribute(std::string_view qualified_name) const;
};

// The families of parse errors, for callers that tell them apart.
enum class ParseErrorType {
    Encoding,
    CharacterReference,
    Tag,
    Attribute,
    DuplicateAttribute,
    Comment,
    Doctype,
    TreeConstruction,
    SelfClosingNonVoid,
};

struct ParseError {
    ParseErrorType type = ParseErrorType::TreeConstruction;
    // 1-based; the column counts characters.
    std::size_t line = 0;
    std::size_t column = 0;
    // What went wrong, in words, ending with where:
    // "unexpected end tag </span> at line 4, column 9".
    std::string description;
};

// A document whose tree nests deeper than this is refused: every walk over
// it then costs at most this many levels. The whole of parse_document (its
// parses, the work between them and the tree it hands out) is held to one
// budget of parse_budget.hpp (memory and CPU time linear in the text).
inline constexpr std::size_t kMaxDocumentNesting = 512;

class Document {
public:
    // The document node; its children are the doctype (first, when there is
    // one), top-level comments and the html element.
    Node& root() { return *root_; }
    const Node& root() const { return *root_; }
    bool has_doctype() const { return has_doctype_; }
    // The doctype's public and system identifiers, empty where it has none.
    const std::string& doctype_public_id() const { return doctype_public_id_; }
    const std::string& doctype_system_id() const { return doctype_system_id_; }
    // The errors that today's HTML parsing rules report, in the order the
    // parser met them; at most as many as the parse asked for.
    const std::vector<ParseError>& errors() const { return errors_; }

    Document(Document&&) = default;
    Document& operator=(Document&&) = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

private:
    Document();
    friend class DocumentBuilder;

    Node& make(NodeKind kind);

    // Nodes in blocks of a fixed count, so that what the store takes is what
    // its nodes take (a parse counts it against its memory budget).
    static constexpr std::size_t kNodesPerBlock = 256;
    std::vector<std::unique_ptr<Node[]>> blocks_;
    std::size_t made_in_last_block_ = kNodesPerBlock;
    Node* root_ = nullptr;
    bool has_doctype_ = false;
    std::string doctype_public_id_;
    std::string doctype_system_id_;
    std::vector<ParseError> errors_;
};

// Parses a whole document, keeping the first `max_errors` parse errors that
// today's parsing rules report (gumbo_errors.hpp says which of gumbo's are
// not). Fails,
// with the reason in words ("elements nest deeper than 512 levels", "parsing
// it needs more than 4.70 s of CPU time", "parsing it needs more than 272 MiB
// of memory", the tree it would hand out counted), only past the bounds above.
std::expected<Document, std::string> parse_document(std::string_view html, std::size_t max_errors = 1);

// The concatenated data of every text below `node`, in document order.
std::string text_content(const Node& node);

// Calls `visit` on each element below `root` in document order, with a stack
// of its own; `visit` returns false to stop the walk.
template <class NodeT, class Visit>
void for_each_element_below(NodeT& root, Visit&& visit) {
    std::vector<std::pair<NodeT*, std::size_t>> open{{&root, 0}};
    while (!open.empty()) {
        auto& [current, next] = open.back();
        if (next >= current->children.size()) {
            open.pop_back();
            continue;
        }
        NodeT* child = current->children[next++];
        if (!child->is_element()) continue;
        if (!visit(*child)) return;
        open.push_back({child, 0});
    }
}

} // namespace tovalo::platform::html
