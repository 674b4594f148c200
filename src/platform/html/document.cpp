#include "platform/html/document.hpp"

#include "platform/dl/gumbo.hpp"
#include "platform/html/gumbo_errors.hpp"
#include "platform/html/nesting.hpp"
#include "platform/html/parse_arena.hpp"

#include "platform/text/ascii.hpp"

#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace tovalo::platform::html {

const std::string* Node::attribute(std::string_view qualified_name) const {
    for (const auto& attribute : attributes) {
        if (attribute.name == qualified_name) return &attribute.value;
    }
    return nullptr;
}

Document::Document() { root_ = &make(NodeKind::Document); }

Node& Document::make(NodeKind kind) {
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    return node;
}

// Copies gumbo's tree into a document's store.
class DocumentBuilder {
public:
    // `parsed` is the text gumbo parsed, for the elements' source spans.
    DocumentBuilder(Document& document, std::string_view parsed) : document_(document), parsed_(parsed) {}

    // Appends copies of `source`'s children to `target`, in order.
    void copy_children(const GumboNode& source, Node& target) {
        struct Open {
            const GumboVector* children;
            unsigned next;
            Node* target;
        };
        std::vector<Open> open{{children_of(source), 0, &target}};
        while (!open.empty()) {
            Open& top = open.back();
            if (!top.children || top.next >= top.children->length) {
                open.pop_back();
                continue;
            }
            const auto& child = *static_cast<const GumboNode*>(top.children->data[top.next++]);
            Node* parent = top.target;
            Node* made = copy_node(child);
            if (!made) continue;
            made->parent = parent;
            parent->children.push_back(made);
            if (made->is_element()) open.push_back({children_of(child), 0, made});
        }
    }

private:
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
        element.name = element_name(source);
        element.source = source_span(source, element.name);
        element.attributes.reserve(source.attributes.length);
        for (unsigned i = 0; i < source.attributes.length; ++i) {
            const auto& attribute = *static_cast<const GumboAttribute*>(source.attributes.data[i]);
            element.attributes.push_back({qualified_name(attribute), attribute.value ? attribute.value : ""});
        }
        return element;
    }

    // The name in a tag's text as the tokenizer reads it: up to its own white
    // space (tab, line feed, form feed, carriage return, space), "/" or ">".
    // gumbo's gumbo_tag_from_original_text cuts at C isspace, which also
    // counts U+000B: "<col\vx>" would name a void col, and the children the
    // parser gave the element would be dropped.
    static GumboStringPiece written_name(GumboStringPiece tag) {
        if (!tag.data || tag.length < 2 || tag.data[0] != '<') return {nullptr, 0};
        const std::size_t start = tag.data[1] == '/' ? 2 : 1;
        std::size_t end = start;
        while (end < tag.length && !is_tag_space(tag.data[end]) && tag.data[end] != '/' && tag.data[end] != '>') ++end;
        return {tag.data + start, end - start};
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
            const GumboStringPiece written = written_name(end);
            const std::size_t at = offset_of(end);
            if (at != SourceSpan::npos && at >= span.start_tag_end &&
                text::ascii_iequals(std::string_view(written.data, written.length), name)) {
                span.end = at + end.length;
            }
        }
        return span;
    }

    static bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

    static std::string element_name(const GumboElement& source) {
        GumboStringPiece written = source.original_tag;
        // The tokenizer begins a tag's text where an ignored "</>" before it
        // began: "</><search>" is the start tag of search, not an end tag.
        while (written.data && written.length > 3 && std::string_view(written.data, 3) == "</>") {
            written.data += 3;
            written.length -= 3;
        }
        written = written_name(written);
        if (source.tag_namespace == GUMBO_NAMESPACE_SVG && written.data && written.length > 0) {
            if (const char* adjusted = gumbo_normalize_svg_tagname(&written)) return adjusted;
        }
        if (source.tag != GUMBO_TAG_UNKNOWN) {
            if (const char* known = gumbo_normalized_tagname(source.tag); known && *known) return known;
        }
        // As the tokenizer reads the name: ASCII letters in lower case, a NUL as U+FFFD.
        std::string name;
        for (std::size_t i = 0; written.data && i < written.length; ++i) {
            if (written.data[i] == '\0') name.append("\xEF\xBF\xBD");
            else name.push_back(text::ascii_lower(written.data[i]));
        }
        return name;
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

    Document& document_;
    std::string_view parsed_;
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

// How many errors the first parse records when any are asked for.
constexpr std::size_t kFirstParseErrors = 64;

// <!DOCTYPE html SYSTEM "about:legacy-compat">, which today's rules take as
// no error (gumbo 0.10.1 does not).
bool legacy_compatible_doctype(const GumboDocument& document) {
    const auto is = [](const char* text, std::string_view expected) { return text && expected == text; };
    return document.has_doctype && is(document.name, "html") && is(document.public_identifier, "") &&
           is(document.system_identifier, "about:legacy-compat");
}

} // namespace

std::expected<Document, std::string> parse_document(std::string_view html, std::size_t max_errors) {
    if (nesting::bound_html_nesting(html, kParsedNestingGuard).flattened) return std::unexpected(too_deep());
    auto defaults = dl::gumbo_default_options();
    if (!defaults) return std::unexpected(defaults.error().detail());
    // gumbo stops recording at its count of errors, those that today's rules
    // do not report among them (one for each "--" in a comment): a first parse
    // records a few more than asked, and only when they are all taken up by
    // those does a second parse record every one.
    const std::size_t first_count = max_errors == 0 ? 0 : std::max<std::size_t>(max_errors, kFirstParseErrors);
    for (const bool every_error : {false, true}) {
        ParseArena arena(parse_budget(html.size()));
        GumboOptions options = *defaults;
        options.max_errors =
            every_error ? -1 : static_cast<int>(std::min<std::size_t>(first_count, std::numeric_limits<int>::max()));
        const GumboOutput* output = parse_in_arena(arena, options, html);
        if (!output) return std::unexpected(refusal(arena));
        if (document_levels(*output) > kMaxDocumentNesting) return std::unexpected(too_deep());
        Document document;
        const GumboDocument& parsed = output->document->v.document;
        document.has_doctype_ = parsed.has_doctype;
        if (document.has_doctype_) {
            Node& doctype = document.make(NodeKind::Doctype);
            doctype.name = parsed.name ? parsed.name : "";
            doctype.parent = document.root_;
            document.root_->children.push_back(&doctype);
        }
        DocumentBuilder(document, html).copy_children(*output->document, *document.root_);
        bool doctype_allowed = legacy_compatible_doctype(parsed);
        for (unsigned i = 0; i < output->errors.length && document.errors_.size() < max_errors; ++i) {
            if (auto error = gumbo_errors::read(output->errors.data[i], html, doctype_allowed)) {
                document.errors_.push_back(std::move(*error));
            }
        }
        const bool all_recorded = output->errors.length < static_cast<unsigned>(std::max(options.max_errors, 0));
        if (every_error || document.errors_.size() >= max_errors || all_recorded) return document;
    }
    return std::unexpected(std::string("it was not parsed"));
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
