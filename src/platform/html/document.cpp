#include "platform/html/document.hpp"

#include "platform/html/gumbo_errors.hpp"
#include "platform/html/nesting.hpp"
#include "platform/html/parse_arena.hpp"

#include "platform/text/ascii.hpp"

#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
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

// Offsets of tags in a parsed text, and which of them the parse read as tags
// (and which as the start tags of SVG or MathML elements).
class TagsRead {
public:
    explicit TagsRead(std::vector<std::size_t> offsets)
        : offsets_(std::move(offsets)), read_(offsets_.size()), foreign_(offsets_.size()) {}

    // The parse read a tag (after any "</>" the tokenizer dropped) at `offset`.
    void read_at(std::size_t offset, bool foreign_start = false) {
        const auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
        if (it == offsets_.end() || *it != offset) return;
        const auto index = static_cast<std::size_t>(it - offsets_.begin());
        read_[index] = true;
        if (foreign_start) foreign_[index] = true;
    }
    bool read(std::size_t index) const { return read_[index]; }
    bool foreign(std::size_t index) const { return foreign_[index]; }
    // Forgets what a parse read, for the next parse of a text with tags at
    // the same offsets.
    void forget() {
        read_.assign(read_.size(), false);
        foreign_.assign(foreign_.size(), false);
    }

private:
    std::vector<std::size_t> offsets_;
    std::vector<bool> read_;
    std::vector<bool> foreign_;
};

// Where the token whose text gumbo recorded at `at` begins: the tokenizer
// drops "</>", and gumbo 0.10.1 keeps it in the original text of the token
// after it.
std::size_t token_offset(std::string_view parsed, const char* at) {
    const auto begin = reinterpret_cast<std::uintptr_t>(parsed.data());
    const auto where = reinterpret_cast<std::uintptr_t>(at);
    if (!at || where < begin || where - begin > parsed.size()) return SourceSpan::npos;
    std::size_t offset = static_cast<std::size_t>(where - begin);
    while (parsed.substr(offset).starts_with("</>")) offset += 3;
    return offset;
}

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
    // `parsed` is the text gumbo parsed, for the elements' source spans, and
    // `written` the author's, of the same length, which it stands in for: an
    // element is named as written. The copy spends `account`'s memory and
    // CPU time: the tree handed out is part of what the parse costs.
    DocumentBuilder(Document& document, std::string_view parsed, std::string_view written, BudgetAccount& account)
        : document_(document), parsed_(parsed), written_(written.size() == parsed.size() ? written : parsed),
          account_(account) {}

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

    // The document of gumbo's `output` of `parsed`, which stands in for the
    // author's `html` (of the same length), with the errors `collector` took.
    static std::expected<Document, std::string> build(const GumboOutput& output, std::string_view parsed,
                                                      std::string_view html, BudgetAccount& account,
                                                      ErrorCollector* collector, int tab_stop,
                                                      std::size_t max_errors);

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

    // The author's text of `piece`, a piece of the parsed text.
    GumboStringPiece written(const GumboStringPiece& piece) const {
        const std::size_t at = offset_of(piece);
        if (at == SourceSpan::npos) return piece;
        return {written_.data() + at, piece.length};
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
            const GumboStringPiece written = written_name(this->written(end));
            const std::size_t at = offset_of(end);
            if (at != SourceSpan::npos && at >= span.start_tag_end &&
                text::ascii_iequals(std::string_view(written.data, written.length), name)) {
                span.end = at + end.length;
            }
        }
        return span;
    }

    static bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

    std::string element_name(const GumboElement& source) const {
        GumboStringPiece tag = source.original_tag;
        // The tokenizer begins a tag's text where an ignored "</>" before it
        // began: "</><search>" is the start tag of search, not an end tag.
        while (tag.data && tag.length > 3 && std::string_view(tag.data, 3) == "</>") {
            tag.data += 3;
            tag.length -= 3;
        }
        const GumboStringPiece parsed = written_name(tag);
        GumboStringPiece written = written_name(this->written(tag));
        // A tag that the parse gave gumbo under another name has the name
        // its author wrote.
        const bool stood_in = !text::ascii_iequals(std::string_view(parsed.data, parsed.length),
                                                   std::string_view(written.data, written.length));
        if (!stood_in && source.tag_namespace == GUMBO_NAMESPACE_SVG && written.data && written.length > 0) {
            if (const char* adjusted = gumbo_normalize_svg_tagname(&written)) return adjusted;
        }
        if (!stood_in && source.tag != GUMBO_TAG_UNKNOWN) {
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
    std::string_view written_;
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
// With `tags`, it marks there the tags that gumbo ignored (each with an error
// of its own), and so takes every record.
class ErrorCollector final : public ParseErrorSink {
public:
    ErrorCollector(std::string_view source, std::string_view written, std::size_t max_errors, TagsRead* tags)
        : source_(source), reader_(source, written), max_errors_(max_errors), tags_(tags) {}

    bool take(const void* gumbo_error) override {
        if (tags_) tags_->read_at(token_offset(source_, gumbo_errors::tag_of(gumbo_error)));
        // Past the first, no later error can be among them.
        if (reported_.size() >= max_errors_) return tags_ != nullptr;
        auto read = reader_.read(gumbo_error);
        if (!read) return true;
        if (read->pending != gumbo_errors::Pending::None) {
            pending_.push_back(std::move(*read));
            return true;
        }
        reported_.push_back(std::move(*read));
        return reported_.size() < max_errors_ || tags_;
    }

    std::vector<gumbo_errors::ReadError>& reported() { return reported_; }
    std::vector<gumbo_errors::ReadError>& pending() { return pending_; }

private:
    std::string_view source_;
    gumbo_errors::Reader reader_;
    std::size_t max_errors_;
    TagsRead* tags_;
    std::vector<gumbo_errors::ReadError> reported_;
    std::vector<gumbo_errors::ReadError> pending_;
};

// Today's dialog and search. gumbo 0.10.1 knows neither and builds each as an
// element of no kind, which leaves an open paragraph open around it: the
// blocks inside it then close that paragraph with an error, and after it the
// paragraph still takes what follows. Today's rules read both as gumbo reads
// a header: a block whose start tag closes an open paragraph and whose end
// tag closes it in scope (a search is special too, a dialog not:
// dialog_list_item_errors). The parse gives gumbo, in their place, names of
// such blocks that the page has no tags of, of the same length or padded with
// spaces inside the tag to it ("<dialog open>" as "<aside  open>"), so that
// every offset holds, and the tree and the errors are today's.
constexpr std::array<std::string_view, 2> kTodaysBlocks{"search", "dialog"};
constexpr std::array<std::string_view, 7> kStandIns{"header", "footer", "figure", "hgroup",
                                                    "aside ", "nav   ", "dir   "};

// A tag of a name in kTodaysBlocks that may begin at an offset of a text.
struct Candidate {
    std::size_t at;    // its "<"
    std::size_t name;  // where its name begins
    std::size_t block; // its name's index in kTodaysBlocks
};

struct Candidates {
    std::vector<Candidate> tags;
    // By name in kTodaysBlocks: what gumbo is given for it, or empty when
    // every stand-in has tags of its own in the page.
    std::array<std::string_view, kTodaysBlocks.size()> stand_ins{};
};

// Whether the name of a tag that may begin at `name_at` in `text` (after "<"
// or "</": the name in any letter case, then what ends a tag's name) is
// `name` (without its padding).
bool names_at(std::string_view text, std::size_t name_at, std::string_view name) {
    name = name.substr(0, name.find(' '));
    const std::size_t after = name_at + name.size();
    return after < text.size() && text::ascii_iequals(text.substr(name_at, name.size()), name) &&
           (is_space(text[after]) || text[after] == '/' || text[after] == '>');
}

// Where a tag of a name in kTodaysBlocks may begin in `text`, in order, and
// the stand-ins free for them. The text between tags (text, comments,
// attribute values, raw text) may hold the same characters: only the parse
// tells which are tags.
Candidates stand_in_candidates(std::string_view text) {
    Candidates found;
    std::array<bool, kStandIns.size()> taken{};
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        const std::size_t name = at + 1 + (at + 1 < text.size() && text[at + 1] == '/' ? 1 : 0);
        for (std::size_t i = 0; i < kTodaysBlocks.size(); ++i) {
            if (names_at(text, name, kTodaysBlocks[i])) found.tags.push_back({at, name, i});
        }
        for (std::size_t i = 0; i < kStandIns.size(); ++i) taken[i] = taken[i] || names_at(text, name, kStandIns[i]);
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < kTodaysBlocks.size(); ++i) {
        const bool used = std::ranges::any_of(found.tags, [&](const Candidate& tag) { return tag.block == i; });
        while (used && next < kStandIns.size() && taken[next]) ++next;
        if (used && next < kStandIns.size()) found.stand_ins[i] = kStandIns[next++];
    }
    return found;
}

bool is_special(const Node& element) {
    if (element.ns == Namespace::MathMl) {
        return element.name == "mi" || element.name == "mo" || element.name == "mn" || element.name == "ms" ||
               element.name == "mtext" || element.name == "annotation-xml";
    }
    if (element.ns == Namespace::Svg) {
        return element.name == "foreignObject" || element.name == "desc" || element.name == "title";
    }
    static constexpr std::string_view kSpecial[]{
        "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
        "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt",
        "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3",
        "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li",
        "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript",
        "object", "ol", "p", "param", "plaintext", "pre", "script", "search", "section", "select", "source",
        "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title",
        "tr", "track", "ul", "wbr", "xmp"};
    return std::ranges::find(kSpecial, element.name) != std::end(kSpecial);
}

// The start tags of list items, in a document read with a dialog given to
// gumbo as a special block, where today's rules report an error: the search
// of a list item (or of a dd or dt) for an open one of its kind goes on past
// a dialog, which is not special, and closes it with the dialog still open
// above it. One walk over the tree: what that search from an element finds
// follows from what it finds from the element's parent.
std::vector<const Node*> dialog_list_item_errors(const Document& document) {
    enum class Found : std::uint8_t { None, Kin, KinPastDialog };
    struct Open {
        const Node* node;
        std::size_t next;
        // What the search from this element finds: for an li, and for a dd or dt.
        Found li;
        Found dd_dt;
    };
    const auto from = [](const Node& element, bool kin, Found above) {
        if (kin) return Found::Kin;
        if (element.is_html("dialog")) return above == Found::None ? Found::None : Found::KinPastDialog;
        if (is_special(element) && !element.is_html("address") && !element.is_html("div") && !element.is_html("p")) {
            return Found::None;
        }
        return above;
    };
    std::vector<const Node*> found;
    std::vector<Open> open{{&document.root(), 0, Found::None, Found::None}};
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next >= top.node->children.size()) {
            open.pop_back();
            continue;
        }
        const Node& child = *top.node->children[top.next++];
        if (!child.is_element()) continue;
        const bool li = child.is_html("li");
        const bool dd_dt = child.is_html("dd") || child.is_html("dt");
        if (child.source.begin != SourceSpan::npos &&
            ((li && top.li == Found::KinPastDialog) || (dd_dt && top.dd_dt == Found::KinPastDialog))) {
            found.push_back(&child);
        }
        const Found li_above = top.li;
        const Found dd_dt_above = top.dd_dt;
        open.push_back({&child, 0, from(child, li, li_above), from(child, dd_dt, dd_dt_above)});
    }
    return found;
}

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

// The menuitem elements of a document by where their start tags begin, in order.
std::vector<std::size_t> menuitems_of(const Document& document) {
    std::vector<std::size_t> found;
    for_each_element_below(document.root(), [&](const Node& element) {
        if (element.source.begin != SourceSpan::npos && element.is_html("menuitem")) {
            found.push_back(element.source.begin);
        }
        return true;
    });
    std::sort(found.begin(), found.end());
    return found;
}

// Start tags before `offset` in `starts` that no end tag has taken yet: one
// is taken, and the end tag is no error.
bool take_open(const std::vector<std::size_t>& starts, std::size_t& taken, std::size_t offset) {
    const auto before =
        static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), offset) - starts.begin());
    if (before <= taken) return false;
    ++taken;
    return true;
}

// The errors today's rules report, from what the parse of `html` collected
// and the tree.
std::vector<ParseError> todays_errors(ErrorCollector& collected, const GumboOutput& output, const Document& document,
                                      std::string_view html, int tab_stop, std::size_t max_errors) {
    using gumbo_errors::Pending;
    std::vector<gumbo_errors::ReadError> errors = std::move(collected.reported());
    const std::vector<std::size_t> menuitems = menuitems_of(document);
    const GumboDocument& parsed = output.document->v.document;
    const std::size_t doctype_at = parsed.has_doctype ? doctype_offset(output, html) : kNoOffset;
    std::optional<std::pair<std::size_t, std::size_t>> doctype_position;
    std::size_t menuitems_closed = 0;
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
        case Pending::MenuitemEnd: reported = !take_open(menuitems, menuitems_closed, error.offset); break;
        }
        if (reported) errors.push_back(std::move(error));
    }
    for (const Node* item : dialog_list_item_errors(document)) {
        const auto [line, column] = position_of(html, item->source.begin, tab_stop);
        gumbo_errors::ReadError error;
        error.offset = item->source.begin;
        error.error.type = ParseErrorType::TreeConstruction;
        error.error.line = line;
        error.error.column = column;
        error.error.description = fmt::format("unexpected start tag <{}> at line {}, column {}",
                                              item->name, line, column);
        errors.push_back(std::move(error));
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

// Where a parse made a noscript of a start tag the author wrote, by where
// the tag's "<" and its end stand.
struct NoscriptTag {
    std::size_t begin = 0;
    std::size_t content = 0;
};

// The start tag's text of an element, past any ignored "</>" before it,
// where it lies in `parsed`.
std::optional<std::pair<std::size_t, std::size_t>> start_tag_in(const GumboElement& element, std::string_view parsed) {
    GumboStringPiece tag = element.original_tag;
    while (tag.data && tag.length > 3 && std::string_view(tag.data, 3) == "</>") {
        tag.data += 3;
        tag.length -= 3;
    }
    if (!tag.data || tag.length < 2 || tag.data[1] == '/' || parsed.empty()) return std::nullopt;
    const auto begin = reinterpret_cast<std::uintptr_t>(parsed.data());
    const auto at = reinterpret_cast<std::uintptr_t>(tag.data);
    if (at < begin || at - begin > parsed.size() || tag.length > parsed.size() - (at - begin)) return std::nullopt;
    return std::pair{static_cast<std::size_t>(at - begin), static_cast<std::size_t>(at - begin) + tag.length};
}

constexpr std::string_view kNoscript = "noscript";
constexpr std::string_view kNoscriptStandIn = "noframes";

// The noscripts of gumbo's `output` of `parsed` whose start tags the author
// wrote in `html` (of the same length): those it read as noscripts and
// those it read as noframes, in the order of the text.
std::vector<NoscriptTag> noscript_tags(const GumboOutput& output, std::string_view parsed, std::string_view html) {
    std::vector<NoscriptTag> found;
    for_each_gumbo_element_below(*output.document, [&](const GumboNode& node, std::size_t) {
        const GumboElement& element = node.v.element;
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML ||
            (element.tag != GUMBO_TAG_NOSCRIPT && element.tag != GUMBO_TAG_NOFRAMES)) {
            return;
        }
        const auto tag = start_tag_in(element, parsed);
        if (tag && tag->first + 1 + kNoscript.size() <= html.size() &&
            text::ascii_iequals(html.substr(tag->first + 1, kNoscript.size()), kNoscript)) {
            found.push_back({tag->first, tag->second});
        }
    });
    // In document order already but for what the parser moved (a noscript
    // fostered out of a table): in the order of the text.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    return found;
}

// The first end tag of `name` in `html` from `from` on, by where its "</"
// begins, before `until` (which it gives when there is none): each call
// reads only its own stretch of the text.
std::size_t end_tag(std::string_view html, std::string_view name, std::size_t from, std::size_t until) {
    for (std::size_t at = html.find("</", from); at != std::string_view::npos && at < until;
         at = html.find("</", at + 2)) {
        const std::size_t after = at + 2 + name.size();
        if (after <= html.size() && text::ascii_iequals(html.substr(at + 2, name.size()), name) &&
            (after == html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>')) {
            return at;
        }
    }
    return until;
}

// The text to parse for a reader that runs scripts as the viewer does, and
// the noscripts it rewrote.
struct ScriptedText {
    std::vector<std::size_t> rewritten;  // where their start tags begin, in order
    std::string text;
};

// A noscript, for a reader that runs scripts, holds raw text from its start
// tag up to the first "</noscript". gumbo runs none and reads its content as
// markup (in a head, an img in it closes the head, and the title after it
// lands in the body). The text gumbo gets names each noscript `found`
// noframes instead, the raw-text element it reads the same way in every mode
// but one (after the head: gumbo_errors.cpp), with the same length, so that
// every offset holds; a "</noframes" in its content loses its last letter.
// A noscript found inside the raw text of one before it is none. Each
// noscript's search ends at its own end tag, so the whole is one pass over
// the text.
ScriptedText scripted_text(const std::vector<NoscriptTag>& found, std::string_view html) {
    ScriptedText scripted;
    if (found.empty()) return scripted;
    scripted.text = html;
    std::size_t done = 0;
    for (const auto [begin, content] : found) {
        if (begin < done || content > html.size()) continue;
        scripted.text.replace(begin + 1, kNoscript.size(), kNoscriptStandIn);
        scripted.rewritten.push_back(begin);
        const std::size_t close = end_tag(html, kNoscript, content, html.size());
        for (std::size_t inner = end_tag(html, kNoscriptStandIn, content, close); inner < close;
             inner = end_tag(html, kNoscriptStandIn, inner + 2, close)) {
            scripted.text[inner + 1 + kNoscriptStandIn.size()] = '_';
        }
        if (close < html.size()) scripted.text.replace(close + 2, kNoscript.size(), kNoscriptStandIn);
        done = close;
    }
    return scripted;
}

// Marks in `tags` the tags of the elements of gumbo's `output` of `parsed`
// (with the errors' tags, which the collector marks, every tag it read).
void mark_tags_read(const GumboOutput& output, std::string_view parsed, TagsRead& tags) {
    for_each_gumbo_element_below(*output.document, [&](const GumboNode& node, std::size_t) {
        const GumboElement& element = node.v.element;
        tags.read_at(token_offset(parsed, element.original_tag.data), element.tag_namespace != GUMBO_NAMESPACE_HTML);
        tags.read_at(token_offset(parsed, element.original_end_tag.data));
    });
}

// The stand-ins of a page's dialogs and searches (kStandIns), found in the
// author's text once: the noscript rewrite renames only noscript and
// noframes tags, so every text parsed has the same candidates, the same
// stand-ins free and the author's letters in their place.
class StandIns {
public:
    explicit StandIns(std::string_view html) : candidates_(stand_in_candidates(html)) {
        for (const Candidate& tag : candidates_.tags) {
            if (!candidates_.stand_ins[tag.block].empty()) offsets_.push_back(tag.at);
        }
    }

    // Whether there is a tag to give a stand-in.
    bool any() const { return !offsets_.empty(); }
    // Where the tags given stand-ins begin, in order.
    const std::vector<std::size_t>& offsets() const { return offsets_; }
    // What its lists take, and those of one parse's TagsRead.
    std::size_t bytes() const {
        return candidates_.tags.capacity() * sizeof(Candidate) + 2 * offsets_.capacity() * sizeof(std::size_t) +
               offsets_.size() / 4 + 2;
    }

    // Gives each tag its stand-in in `text` (of the author's length).
    void give(std::string& text) const {
        for (const Candidate& tag : candidates_.tags) {
            const std::string_view stand_in = candidates_.stand_ins[tag.block];
            if (!stand_in.empty()) text.replace(tag.name, stand_in.size(), stand_in);
        }
    }

    // After a parse of `text` with every stand-in given, in which `tags`
    // marks the tags read: gives the author's letters of `html` back to
    // those that were none; whether there were any.
    bool give_back_unread(const TagsRead& tags, std::string& text, std::string_view html) const {
        // In SVG and MathML these are elements of their own, which gumbo
        // closes by the name in the end tag as written, never by a padded
        // one: on a page with one of them, that name is given to gumbo as
        // written (gumbo's own reading).
        std::array<bool, kTodaysBlocks.size()> as_written{};
        std::size_t index = 0;
        for (const Candidate& tag : candidates_.tags) {
            const std::string_view stand_in = candidates_.stand_ins[tag.block];
            if (stand_in.empty()) continue;
            if (tags.foreign(index++) && stand_in.ends_with(' ')) as_written[tag.block] = true;
        }
        bool restored = false;
        index = 0;
        for (const Candidate& tag : candidates_.tags) {
            if (candidates_.stand_ins[tag.block].empty()) continue;
            // The rest lie between tags: their text is the author's. The
            // tokens of the text stay the same whichever of them stand in.
            if (tags.read(index++) && !as_written[tag.block]) continue;
            const std::size_t length = kTodaysBlocks[tag.block].size();
            text.replace(tag.name, length, html.substr(tag.name, length));
            restored = true;
        }
        return restored;
    }

private:
    Candidates candidates_;
    std::vector<std::size_t> offsets_;
};

std::string out_of(ParseStop stop, const BudgetAccount& account) { return describe_parse_stop(stop, account.budget()); }

} // namespace

std::expected<Document, std::string> DocumentBuilder::build(const GumboOutput& output, std::string_view parsed,
                                                            std::string_view html, BudgetAccount& account,
                                                            ErrorCollector* collector, int tab_stop,
                                                            std::size_t max_errors) {
    Document document;
    const GumboDocument& doctype = output.document->v.document;
    document.has_doctype_ = doctype.has_doctype;
    if (document.has_doctype_) {
        Node& node = document.make(NodeKind::Doctype);
        node.name = doctype.name ? doctype.name : "";
        node.parent = document.root_;
        document.root_->children.push_back(&node);
    }
    const ParseStop copied =
        DocumentBuilder(document, parsed, html, account).copy_children(*output.document, *document.root_);
    if (copied != ParseStop::Finished) return std::unexpected(out_of(copied, account));
    if (collector) document.errors_ = todays_errors(*collector, output, document, parsed, tab_stop, max_errors);
    if (account.out_of_time()) return std::unexpected(out_of(ParseStop::Time, account));
    return document;
}

// Every step of the parse spends one budget, linear in the page: the nesting
// pass, each parse, the rewrites between them and the tree handed out. The
// text gumbo is given is the author's with two renamings of the same length,
// so that every offset holds and names and error texts come from the
// author's: the noscripts that a reader that runs scripts sees, as noframes
// (scripted_text), and the dialogs and searches, as blocks gumbo reads the
// way today's rules read them (StandIns). Which noscripts that reader sees
// shows only once the ones before them are read as it reads them (a style
// that a noscript's content opened as markup hides the next noscript), so
// the text is parsed again, with the noscripts found rewritten, until a
// parse finds the same ones: twice for a page whose noscripts hold no
// raw-text element, and within the same budget however many times a page
// needs. Which letters of a dialog or search are tags shows in a parse too:
// each text is parsed with every one given its stand-in and, when some were
// no tags, once more with those given back.
std::expected<Document, std::string> parse_document(std::string_view html, std::size_t max_errors) {
    BudgetAccount account(parse_budget(html.size()));
    if (nesting::bound_html_nesting(html, kParsedNestingGuard).flattened) return std::unexpected(too_deep());
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    // The texts given in place of the author's (the one parsed and the next
    // one) and the lists of the stand-ins, once there are any, are held
    // against the budget too.
    struct Held {
        BudgetAccount& account;
        std::size_t bytes = 0;
        // Holds `total` in all; false, holding no more, past the budget.
        bool hold(std::size_t total) {
            if (total <= bytes) return true;
            if (!account.take(total - bytes)) return false;
            bytes = total;
            return true;
        }
        ~Held() { account.give_back(bytes); }
    } held{account};
    const StandIns stand_ins(html);
    if (stand_ins.any() && !held.hold(html.size() + stand_ins.bytes())) {
        return std::unexpected(out_of(ParseStop::Memory, account));
    }
    TagsRead tags(stand_ins.offsets());
    std::vector<std::size_t> rewritten; // the noscripts given as noframes, by where their start tags begin
    std::string text;                   // the text parsed, once it is not the author's
    // The last parse, which the tree is copied from.
    std::optional<ErrorCollector> collector;
    std::optional<ParseArena> arena;
    for (;;) {
        if (stand_ins.any()) {
            if (rewritten.empty()) text.assign(html);
            stand_ins.give(text);
        }
        const std::string_view parsed = rewritten.empty() && !stand_ins.any() ? html : std::string_view(text);
        // One parse of `parsed`, the last one's memory given back first,
        // marking in `read`, when given, the tags it read.
        const auto parse = [&](TagsRead* read) -> const GumboOutput* {
            collector.reset();
            arena.reset();
            arena.emplace(account);
            // The errors go to the collector, not to gumbo's list, and those
            // it has no use for cost no copy of the open elements.
            if (max_errors > 0 || read) collector.emplace(parsed, html, max_errors, read);
            const GumboOutput* output = parse_in_arena(*arena, options, parsed, collector ? &*collector : nullptr);
            if (output && read) mark_tags_read(*output, parsed, *read);
            return output;
        };
        const GumboOutput* output = nullptr;
        if (stand_ins.any()) {
            tags.forget();
            output = parse(&tags);
            if (output && stand_ins.give_back_unread(tags, text, html)) output = parse(nullptr);
        } else {
            output = parse(nullptr);
        }
        if (!output) return std::unexpected(refusal(*arena));
        // (The walks keep a stack as deep as the tree, which the arena's
        // memory bounds: the nesting bound is the last tree's.)
        const std::vector<NoscriptTag> found = noscript_tags(*output, parsed, html);
        if (!found.empty() && !held.hold(2 * html.size() + (stand_ins.any() ? stand_ins.bytes() : 0))) {
            return std::unexpected(out_of(ParseStop::Memory, account));
        }
        ScriptedText next = scripted_text(found, html);
        if (next.rewritten == rewritten) {
            // Only the tree read as the viewer reads it counts: markup in a
            // noscript nests nothing there.
            if (document_levels(*output) > kMaxDocumentNesting) return std::unexpected(too_deep());
            return DocumentBuilder::build(*output, parsed, html, account,
                                          max_errors > 0 && collector ? &*collector : nullptr, options.tab_stop,
                                          max_errors);
        }
        rewritten = std::move(next.rewritten);
        text = std::move(next.text);
    }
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
