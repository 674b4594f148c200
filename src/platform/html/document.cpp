#include "platform/html/document.hpp"

#include "platform/html/element_name.hpp"
#include "platform/html/gumbo_errors.hpp"
#include "platform/html/nesting.hpp"
#include "platform/html/parse_arena.hpp"

#include "platform/text/ascii.hpp"

#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tovalo::platform::html {

const std::string* Node::attribute(std::string_view qualified_name) const {
    for (const auto& attribute : attributes) {
        if (attribute.name == qualified_name) return &attribute.value;
    }
    return nullptr;
}

Document::Document() { root_ = &make(NodeKind::Document); }

Node& Document::make(NodeKind kind) {
    if (made_in_last_block_ == kNodesPerBlock) {
        blocks_.push_back(std::make_unique<Node[]>(kNodesPerBlock));
        made_in_last_block_ = 0;
    }
    Node& node = blocks_.back()[made_in_last_block_++];
    node.kind = kind;
    return node;
}

namespace {

// The heap bytes of a string beyond the object itself: none while it fits
// in the object.
std::size_t string_bytes(const std::string& text) {
    static const std::size_t inline_capacity = std::string().capacity();
    return text.capacity() > inline_capacity ? text.capacity() + 1 : 0;
}

// What a copied node holds, as the tree's share of the memory budget: its
// place in the document's store (blocks of whole nodes) and what its strings
// and attributes took from the heap (its children's list is counted as it
// grows).
std::size_t node_bytes(const Node& node) {
    std::size_t bytes = sizeof(Node) + string_bytes(node.name) + string_bytes(node.data) +
                        node.attributes.capacity() * sizeof(Attribute);
    for (const auto& attribute : node.attributes) bytes += string_bytes(attribute.name) + string_bytes(attribute.value);
    return bytes;
}

class ErrorCollector;

// Between two readings of the CPU clock (a system call) the copy makes this
// many nodes: far under a millisecond of work, and no measurable cost.
constexpr std::size_t kNodesBetweenClockReadings = 4'096;

} // namespace

// Copies gumbo's tree into a document's store.
class DocumentBuilder {
public:
    // `parsed` is the text gumbo parsed, for the elements' source spans. The
    // copy spends `account`'s memory and CPU time: the tree handed out is
    // part of what the parse costs.
    DocumentBuilder(Document& document, std::string_view parsed, BudgetAccount& account)
        : document_(document), parsed_(parsed), account_(account) {}

    // Appends copies of `source`'s children to `target`, in order; stops
    // (saying which budget ran out) once the copy would pass the account's.
    ParseStop copy_children(const GumboNode& source, Node& target) {
        struct Open {
            const GumboVector* children;
            unsigned next;
            Node* target;
        };
        std::vector<Open> open{{children_of(source), 0, &target}};
        std::size_t copied = 0;
        while (!open.empty()) {
            Open& top = open.back();
            if (!top.children || top.next >= top.children->length) {
                open.pop_back();
                continue;
            }
            const auto& child = *static_cast<const GumboNode*>(top.children->data[top.next++]);
            Node* parent = top.target;
            // gumbo puts a text it moves out of a table (or next to one) beside
            // the text already there; the DOM's insertion adds it to that text.
            if (is_text(child) && !parent->children.empty() && parent->children.back()->kind == NodeKind::Text) {
                std::string& data = parent->children.back()->data;
                const std::size_t had = string_bytes(data);
                data.append(child.v.text.text ? child.v.text.text : "");
                if (!account_.take(string_bytes(data) - std::min(had, string_bytes(data)))) return ParseStop::Memory;
                continue;
            }
            Node* made = copy_node(child);
            if (!made) continue;
            made->parent = parent;
            const std::size_t listed = parent->children.capacity();
            parent->children.push_back(made);
            const std::size_t grown = (parent->children.capacity() - listed) * sizeof(Node*);
            if (!account_.take(node_bytes(*made) + grown)) return ParseStop::Memory;
            if (++copied % kNodesBetweenClockReadings == 0 && account_.out_of_time()) return ParseStop::Time;
            if (made->is_element()) open.push_back({children_of(child), 0, made});
        }
        return ParseStop::Finished;
    }

    // The document of gumbo's `output` of `html`, with the errors `collector` took.
    static std::expected<Document, std::string> build(const GumboOutput& output, std::string_view html,
                                                      BudgetAccount& account, ErrorCollector* collector,
                                                      std::size_t max_errors);

private:
    static bool is_text(const GumboNode& node) {
        return node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_WHITESPACE || node.type == GUMBO_NODE_CDATA;
    }

    static const GumboVector* children_of(const GumboNode& node) {
        switch (node.type) {
        case GUMBO_NODE_DOCUMENT: return &node.v.document.children;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: return &node.v.element.children;
        default: return nullptr;
        }
    }

    Node* copy_node(const GumboNode& source) {
        switch (source.type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: return &copy_element(source.v.element);
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: {
            Node& text = document_.make(NodeKind::Text);
            text.data = source.v.text.text ? source.v.text.text : "";
            return &text;
        }
        case GUMBO_NODE_COMMENT: {
            Node& comment = document_.make(NodeKind::Comment);
            comment.data = source.v.text.text ? source.v.text.text : "";
            return &comment;
        }
        case GUMBO_NODE_DOCUMENT: return nullptr;
        }
        return nullptr;
    }

    Node& copy_element(const GumboElement& source) {
        Node& element = document_.make(NodeKind::Element);
        element.ns = source.tag_namespace == GUMBO_NAMESPACE_SVG      ? Namespace::Svg
                     : source.tag_namespace == GUMBO_NAMESPACE_MATHML ? Namespace::MathMl
                                                                      : Namespace::Html;
        element.name = gumbo_element_name(source);
        element.source = source_span(source, element.name);
        element.attributes.reserve(source.attributes.length);
        for (unsigned i = 0; i < source.attributes.length; ++i) {
            const auto& attribute = *static_cast<const GumboAttribute*>(source.attributes.data[i]);
            element.attributes.push_back(
                {qualified_name(attribute), attribute.value ? attribute.value : "", attribute_namespace(attribute)});
        }
        return element;
    }

    // The offset of `piece` in the parsed text, when it lies there.
    std::size_t offset_of(const GumboStringPiece& piece) const {
        if (parsed_.empty() || !piece.data || piece.length == 0) return SourceSpan::npos;
        const auto begin = reinterpret_cast<std::uintptr_t>(parsed_.data());
        const auto at = reinterpret_cast<std::uintptr_t>(piece.data);
        if (at < begin || at - begin > parsed_.size() || piece.length > parsed_.size() - (at - begin)) {
            return SourceSpan::npos;
        }
        return static_cast<std::size_t>(at - begin);
    }

    // Taken from where gumbo's tag texts point into the parsed text, not
    // from its counted positions. The end tag gumbo records for an element
    // is whatever token closed it ("</div>" for a p the div's end tag
    // closed), so it counts only when it names the element.
    SourceSpan source_span(const GumboElement& source, std::string_view name) const {
        SourceSpan span;
        GumboStringPiece start = source.original_tag;
        while (start.data && start.length > 3 && std::string_view(start.data, 3) == "</>") {
            start.data += 3;
            start.length -= 3;
        }
        if (start.length >= 2 && start.data[0] == '<' && start.data[1] != '/') {
            if (const std::size_t at = offset_of(start); at != SourceSpan::npos) {
                span.begin = at;
                span.start_tag_end = at + start.length;
            }
        }
        const GumboStringPiece& end = source.original_end_tag;
        if (span.begin != SourceSpan::npos && end.length >= 3 && end.data[0] == '<' && end.data[1] == '/') {
            const std::string_view written = written_tag_name(end);
            const std::size_t at = offset_of(end);
            if (at != SourceSpan::npos && at >= span.start_tag_end && text::ascii_iequals(written, name)) {
                span.end = at + end.length;
            }
        }
        return span;
    }

    static std::string qualified_name(const GumboAttribute& attribute) {
        std::string name = attribute.name ? attribute.name : "";
        if (name.find(':') != std::string::npos) return name;
        switch (attribute.attr_namespace) {
        case GUMBO_ATTR_NAMESPACE_XLINK: return "xlink:" + name;
        case GUMBO_ATTR_NAMESPACE_XML: return "xml:" + name;
        case GUMBO_ATTR_NAMESPACE_XMLNS: return name == "xmlns" ? name : "xmlns:" + name;
        case GUMBO_ATTR_NAMESPACE_NONE: break;
        }
        return name;
    }

    static AttributeNamespace attribute_namespace(const GumboAttribute& attribute) {
        switch (attribute.attr_namespace) {
        case GUMBO_ATTR_NAMESPACE_XLINK: return AttributeNamespace::XLink;
        case GUMBO_ATTR_NAMESPACE_XML: return AttributeNamespace::Xml;
        case GUMBO_ATTR_NAMESPACE_XMLNS: return AttributeNamespace::Xmlns;
        case GUMBO_ATTR_NAMESPACE_NONE: break;
        }
        return AttributeNamespace::None;
    }

    Document& document_;
    std::string_view parsed_;
    BudgetAccount& account_;
};

namespace {

// The nesting pass is a fast filter before the parse, not its bound: a page
// its model counts four times too deep is refused unparsed; what it lets
// through is parsed within the parse's own bounds of memory and CPU time
// (whatever the model missed costs no more than that), and measured on the
// tree the parser built. (The model counts some pages twice over: each
// frameset of a frameset page, with the tag before it that the parser
// ignored.)
constexpr std::size_t kParsedNestingGuard = 4 * kMaxDocumentNesting;

std::string too_deep() { return fmt::format("elements nest deeper than {} levels", kMaxDocumentNesting); }

// A stopped parse in words: what ran out, which the parse knows, and not
// why, which it does not (a flat element with a great many attributes
// spends its time as deep nesting does).
std::string refusal(const ParseArena& arena) { return arena.stop_reason(); }

// The levels of a document count from the elements in its body (or head).
std::size_t document_levels(const GumboOutput& output) {
    const std::size_t below_html = element_levels_below(*output.root);
    return below_html > 0 ? below_html - 1 : 0;
}

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Collects the errors of one parse as gumbo makes them, those that today's
// rules report, up to a count; those whose verdict needs the tree wait for it.
class ErrorCollector final : public ParseErrorSink {
public:
    ErrorCollector(std::string_view source, std::size_t max_errors) : reader_(source), max_errors_(max_errors) {}

    bool take(const void* gumbo_error) override {
        // Past the first, no later error can be among them.
        if (reported_.size() >= max_errors_) return false;
        auto read = reader_.read(gumbo_error);
        if (!read) return true;
        if (read->pending != gumbo_errors::Pending::None) {
            pending_.push_back(std::move(*read));
            return true;
        }
        reported_.push_back(std::move(*read));
        return reported_.size() < max_errors_;
    }

    std::vector<gumbo_errors::ReadError>& reported() { return reported_; }
    std::vector<gumbo_errors::ReadError>& pending() { return pending_; }

private:
    gumbo_errors::Reader reader_;
    std::size_t max_errors_;
    std::vector<gumbo_errors::ReadError> reported_;
    std::vector<gumbo_errors::ReadError> pending_;
};

constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

// Where the document's doctype begins in `html`: after a byte order mark,
// white space and the comments before it (the document's own, which gumbo
// points into the text), as the parser's first modes read it.
std::size_t doctype_offset(const GumboOutput& output, std::string_view html) {
    std::size_t at = html.size() - without_byte_order_mark(html).size();
    const GumboVector& children = output.document->v.document.children;
    unsigned next = 0;
    for (;;) {
        while (at < html.size() && is_space(html[at])) ++at;
        bool skipped = false;
        for (; next < children.length; ++next) {
            const auto& child = *static_cast<const GumboNode*>(children.data[next]);
            if (child.type != GUMBO_NODE_COMMENT) continue;
            const GumboStringPiece& written = child.v.text.original_text;
            if (written.data == html.data() + at && written.length > 0) {
                at += written.length;
                skipped = true;
                ++next;
            }
            break;
        }
        if (!skipped) break;
    }
    constexpr std::string_view kDoctype = "<!doctype";
    if (html.size() - at < kDoctype.size() || !text::ascii_iequals(html.substr(at, kDoctype.size()), kDoctype)) {
        return kNoOffset;
    }
    return at;
}

// Line and column of `offset` as gumbo counts them: characters, a tab as
// gumbo steps over it, a CR LF pair or either alone as one line break.
std::pair<std::size_t, std::size_t> position_of(std::string_view html, std::size_t offset, int tab_stop) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = html.size() - without_byte_order_mark(html).size(); i < offset && i < html.size(); ++i) {
        const char c = html[i];
        if (c == '\r' && i + 1 < html.size() && html[i + 1] == '\n') continue;
        if (c == '\n' || c == '\r') {
            ++line;
            column = 1;
        } else if (c == '\t' && tab_stop > 0) {
            // gumbo's count: to the next multiple of the tab stop (column 1 to 8).
            column = (column / static_cast<std::size_t>(tab_stop) + 1) * static_cast<std::size_t>(tab_stop);
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

// What today's rules say of the document's doctype: nothing for
// <!DOCTYPE html> (with the legacy-compatible system identifier or none),
// else what it is.
std::optional<std::string> doctype_fault(const GumboDocument& document) {
    const auto value_of = [](const char* value) { return std::string_view(value ? value : ""); };
    if (value_of(document.name) != "html") {
        return "a doctype for another language than HTML (write <!doctype html>)";
    }
    const std::string_view system = value_of(document.system_identifier);
    if (value_of(document.public_identifier).empty() && (system.empty() || system == "about:legacy-compat")) {
        return std::nullopt;
    }
    return "an obsolete doctype (write <!doctype html>)";
}

// The errors today's rules report, from what the parse of `html` collected
// and the tree.
std::vector<ParseError> todays_errors(ErrorCollector& collected, const GumboOutput& output,
                                      std::string_view html, int tab_stop, std::size_t max_errors) {
    using gumbo_errors::Pending;
    std::vector<gumbo_errors::ReadError> errors = std::move(collected.reported());
    const GumboDocument& parsed = output.document->v.document;
    const std::size_t doctype_at = parsed.has_doctype ? doctype_offset(output, html) : kNoOffset;
    std::optional<std::pair<std::size_t, std::size_t>> doctype_position;
    for (auto& error : collected.pending()) {
        bool reported = true;
        switch (error.pending) {
        case Pending::None: break;
        case Pending::InitialDoctype:
            // The doctype's own: today's verdict stands in for gumbo's.
            if (doctype_at != kNoOffset && error.offset == doctype_at) {
                doctype_position = std::pair{error.error.line, error.error.column};
                reported = false;
            }
            break;
        }
        if (reported) errors.push_back(std::move(error));
    }
    if (doctype_at != kNoOffset) {
        if (auto fault = doctype_fault(parsed)) {
            const auto [line, column] = doctype_position.value_or(position_of(html, doctype_at, tab_stop));
            gumbo_errors::ReadError error;
            error.offset = doctype_at;
            error.error.type = ParseErrorType::Doctype;
            error.error.line = line;
            error.error.column = column;
            error.error.description = fmt::format("{} at line {}, column {}", *fault, line, column);
            errors.push_back(std::move(error));
        }
    }
    std::stable_sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) {
        return std::pair{a.error.line, a.error.column} < std::pair{b.error.line, b.error.column};
    });
    std::vector<ParseError> first;
    for (auto& error : errors) {
        if (first.size() >= max_errors) break;
        first.push_back(std::move(error.error));
    }
    return first;
}

std::string out_of(ParseStop stop, const BudgetAccount& account) { return describe_parse_stop(stop, account.budget()); }

} // namespace

std::expected<Document, std::string> DocumentBuilder::build(const GumboOutput& output, std::string_view html,
                                                            BudgetAccount& account, ErrorCollector* collector,
                                                            std::size_t max_errors) {
    Document document;
    const GumboDocument& doctype = output.document->v.document;
    document.has_doctype_ = doctype.has_doctype;
    if (document.has_doctype_) {
        Node& node = document.make(NodeKind::Doctype);
        node.name = doctype.name ? doctype.name : "";
        document.doctype_public_id_ = doctype.public_identifier ? doctype.public_identifier : "";
        document.doctype_system_id_ = doctype.system_identifier ? doctype.system_identifier : "";
        node.parent = document.root_;
        document.root_->children.push_back(&node);
    }
    const ParseStop copied = DocumentBuilder(document, html, account).copy_children(*output.document, *document.root_);
    if (copied != ParseStop::Finished) return std::unexpected(out_of(copied, account));
    if (collector) {
        document.errors_ = todays_errors(*collector, output, html, kGumboDefaultOptions.tab_stop, max_errors);
    }
    if (account.out_of_time()) return std::unexpected(out_of(ParseStop::Time, account));
    return document;
}

// Every step of the parse spends one budget, linear in the page: the nesting
// pass, the parse and the tree handed out. The author's text is parsed once,
// as it stands: the tree and the errors are the parser's own.
std::expected<Document, std::string> parse_document(std::string_view html, std::size_t max_errors) {
    BudgetAccount account(parse_budget(html.size()));
    if (nesting::bound_html_nesting(html, kParsedNestingGuard).flattened) return std::unexpected(too_deep());
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    // The errors go to the collector, not to gumbo's list, and those it has
    // no use for cost no copy of the open elements.
    std::optional<ErrorCollector> collector;
    if (max_errors > 0) collector.emplace(html, max_errors);
    ParseArena arena(account);
    const GumboOutput* output = parse_in_arena(arena, options, html, collector ? &*collector : nullptr);
    if (!output) return std::unexpected(refusal(arena));
    // (The walk keeps a stack as deep as the tree, which the arena's memory
    // bounds.)
    if (document_levels(*output) > kMaxDocumentNesting) return std::unexpected(too_deep());
    return DocumentBuilder::build(*output, html, account, collector ? &*collector : nullptr, max_errors);
}

std::string text_content(const Node& node) {
    std::string out;
    std::vector<std::pair<const Node*, std::size_t>> open{{&node, 0}};
    while (!open.empty()) {
        auto& [current, next] = open.back();
        if (next >= current->children.size()) {
            open.pop_back();
            continue;
        }
        const Node& child = *current->children[next++];
        if (child.kind == NodeKind::Text) out.append(child.data);
        else if (child.is_element()) open.push_back({&child, 0});
    }
    return out;
}

} // namespace tovalo::platform::html
