#include "commands/web_page/markdown/html_to_markdown.hpp"

#include "commands/web_page/markdown/drawn_tree.hpp"
#include "commands/web_page/markdown/html.hpp"
#include "platform/html/nesting.hpp"
#include "platform/html/parse_arena.hpp"
#include "platform/url/whatwg_url.hpp"
#include "utils/numbers/saturating.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::commands::web_page::markdown {

namespace {

using platform::url::Url;

// Levels of text rendered apart (emphasis, links, headings, table cells):
// each copies what it holds, so deeper ones are written in place.
constexpr std::size_t kMaxApartDepth = 8;

// Stands for a "|" of a code span inside a table cell until the cell's text
// is escaped: there a "|" takes a backslash of its own and the backslashes
// before it stay as they are. No parsed text holds a NUL (the parser drops
// or replaces each), and one that did would still break no row.
constexpr char kCodeSpanPipe = '\0';

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Writes Markdown line by line: block breaks are held back until content
// follows (so no block leaves stray blank lines or spaces behind), and every
// line starts with the prefixes of the quotes and list items around it.
class Writer {
public:
    // Writes nothing more once the text would pass `limit` bytes.
    explicit Writer(std::size_t limit) : limit_(limit) {}

    void block_break(int newlines) {
        if (!out_.empty()) pending_newlines_ = std::max(pending_newlines_, newlines);
        pending_space_ = false;
    }
    void line_break() {
        if (out_.empty()) return;
        if (pending_newlines_ == 0) pending_newlines_ = 1;
        pending_space_ = false;
    }
    void space() {
        if (out_.empty() && pending_newlines_ == 0) leading_space_ = true;
        else if (pending_newlines_ == 0) pending_space_ = true;
    }
    void content(std::string_view text) {
        if (text.empty() || truncated_) return;
        flush();
        begin_line();
        append(text);
    }
    // Preformatted text: each line of `lines` (each ended by a line feed)
    // is a line of its own, a blank one too, and gets the prefixes.
    void raw(std::string_view lines) {
        while (!lines.empty() && !truncated_) {
            const auto newline_at = lines.find('\n');
            line_break();
            flush();
            begin_line();
            append(lines.substr(0, newline_at));
            lines.remove_prefix(newline_at == std::string_view::npos ? lines.size() : newline_at + 1);
        }
    }
    // Writes the held-back breaks (or space) before what comes next.
    void flush() {
        if (truncated_) return;
        if (pending_newlines_ > 0) {
            if (!line_start_) newline();
            for (int i = 1; i < pending_newlines_; ++i) {
                append(utils::text::trim_end(prefix_text(false)));
                newline();
            }
            pending_newlines_ = 0;
        } else if (pending_space_ && !line_start_) {
            append(" ");
        }
        pending_space_ = false;
    }
    void text(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            if (is_space(text[i])) {
                space();
                while (i < text.size() && is_space(text[i])) ++i;
                continue;
            }
            std::size_t end = i;
            while (end < text.size() && !is_space(text[end])) ++end;
            content(text.substr(i, end - i));
            i = end;
        }
    }
    void push_prefix(std::string prefix) { prefixes_.push_back(std::move(prefix)); }
    void pop_prefix() { prefixes_.pop_back(); }
    // The first line of a list item shows `marker` in place of its indentation.
    void set_marker(std::optional<std::string> marker) { marker_ = std::move(marker); }

    bool leading_space() const { return leading_space_; }
    bool trailing_space() const { return pending_space_; }
    const std::string& result() const { return out_; }
    bool truncated() const { return truncated_; }
    // Ends the output here, as when the next piece would not fit.
    void stop() { truncated_ = true; }
    // What a writer for text rendered apart may hold so that this one can
    // still take it.
    std::size_t room() const { return limit_ - std::min(limit_, out_.size()); }

private:
    // Every byte goes through here: the first piece that does not fit ends
    // the output, so it is never cut inside a character.
    void append(std::string_view text) {
        if (truncated_) return;
        if (text.size() > room()) {
            truncated_ = true;
            return;
        }
        out_.append(text);
    }
    void newline() {
        append("\n");
        line_start_ = true;
    }
    void begin_line() {
        if (!line_start_) return;
        append(prefix_text(true));
        line_start_ = false;
    }
    std::string prefix_text(bool take_marker) {
        std::string prefix;
        for (std::size_t i = 0; i < prefixes_.size(); ++i) {
            if (i + 1 == prefixes_.size() && marker_ && take_marker) prefix.append(*marker_);
            else prefix.append(prefixes_[i]);
        }
        if (take_marker) marker_.reset();
        return prefix;
    }

    std::size_t limit_;
    bool truncated_ = false;
    std::string out_;
    std::vector<std::string> prefixes_;
    std::optional<std::string> marker_;
    int pending_newlines_ = 0;
    bool pending_space_ = false;
    bool leading_space_ = false;
    bool line_start_ = true;
};

// The fence of a code block holding `code`: longer than any run of
// backticks that starts one of its lines, which a reader would take for the
// closing fence. Spaces and tabs before a run count whatever their width: a
// tab after the indentation of a list item may be as narrow as one column.
std::string code_block_fence(std::string_view code) {
    std::size_t longest_run = 0;
    std::size_t run = 0;
    bool line_start = true;
    for (const char c : code) {
        if (c == '\n') {
            line_start = true;
            run = 0;
        } else if (line_start && c == '`') {
            longest_run = std::max(longest_run, ++run);
        } else if (!(line_start && run == 0 && (c == ' ' || c == '\t'))) {
            line_start = false;
        }
    }
    return std::string(std::max<std::size_t>(3, longest_run + 1), '`');
}

// Text rendered apart, trimmed, on one line: each line break between its
// blocks becomes one space.
std::string one_line(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (const char c : utils::text::trim(text)) {
        if (c != '\n') line.push_back(c);
        else if (!line.ends_with(' ')) line.push_back(' ');
    }
    return line;
}

// The text the element `root` (standing in `tree`) draws in document order,
// line breaks for <br>; an element that `skipped` tells is not written is
// left out with all it holds.
template <class Skip, class F>
void for_each_text(const GumboNode& root, std::size_t tree, DrawnTree& drawn, Skip&& skipped, F&& on_text) {
    walk_drawn_tree(root, tree, drawn, [&](const GumboNode& node, std::size_t) {
        switch (node.type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            on_text(std::string_view(node.v.text.text));
            return Walk::Skip;
        case GUMBO_NODE_ELEMENT:
            if (skipped(node)) return Walk::Skip;
            if (node.v.element.tag != GUMBO_TAG_BR) return Walk::Descend;
            on_text("\n");
            return Walk::Skip;
        default:
            return Walk::Skip;
        }
    });
}

// The walk keeps its open elements in a stack of its own, so a page's depth
// costs heap, never the thread's stack: the tree may be as deep as the parser
// makes it (nesting::kMaxHtmlNesting levels and the implied elements around
// them). Each element does its work on entry, on each child and on exit, in
// the order the children are met. The children are those the drawn tree
// gives (DrawnTree). Past the depth the tree itself may take, which slots
// can pass by drawing the children of a host deep in the tree, an element
// takes no level of its own: its children are drawn among those of the
// element it stands in (and its own meaning is lost), as the nesting bound
// flattens a deep page.
class Converter {
public:
    // With `preview`, the page furniture and decorative images are left out
    // and lazy images shown from their lazy source.
    Converter(std::optional<Url> base, DrawnTree& drawn, bool preview)
        : base_(std::move(base)), drawn_(drawn), preview_(preview) {}

    // The children `root` (the document or an element standing in `tree`)
    // draws, in place.
    void convert(const GumboNode& root, std::size_t tree, Writer& w) {
        const DrawnTree::Children children = drawn_.children(root, tree);
        open_.push_back(Open{.kind = Kind::Children, .node = &root, .at = children, .first = children, .out = &w});
        while (!open_.empty()) {
            const std::size_t top = open_.size() - 1;
            const GumboNode* child = next_child(top);
            if (child) {
                take_child(top, *child);
            } else {
                leave(top);
                drawn_.close(open_[top].first);
                open_.pop_back();
            }
        }
    }

private:
    enum class Kind {
        Children,   // the children in place, nothing around them
        Block,      // a paragraph break before and after
        Quote,      // a block whose lines start with "> "
        Apart,      // children rendered apart, then marked (headings, emphasis, links)
        List,       // ul or ol: its li children are items
        ListItem,   // the children of one li, after its marker
        Table,      // the rows of a table, written when it ends
        TableGroup, // thead, tbody or tfoot: more rows
        TableRow,   // the cells of one row
        TableCell,  // one cell rendered apart
        Spaced,     // the children in place, a space before and after (a table's parts read as text)
        Select,     // only its options, ", " between them, a space before and after
        SelectPart, // an element inside a select: only the options it holds
        Option,     // one option of a select rendered apart, on one line
    };

    // A cell with rowspan, carried down into the rows below it in its column.
    struct Span {
        std::string text;
        // Rows below that it still takes; SIZE_MAX for rowspan=0, which runs
        // to the end of its row group.
        std::size_t rows_below = 0;
    };

    // Rows [begin, end) of the table.
    struct RowRange {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool holds(std::size_t row) const { return row >= begin && row < end; }
    };

    struct TableRows {
        // In the order of the page.
        std::vector<std::vector<std::string>> rows;
        // By row: all its cells are header cells.
        std::vector<bool> header_cells;
        // A browser draws the rows of the first thead above all others and
        // those of the first tfoot below them, wherever they stand; any
        // other thead or tfoot is a row group in its place.
        std::optional<RowRange> head;
        std::optional<RowRange> foot;
        // Bytes of cell text so far: the table stops once it could not be written.
        std::size_t bytes = 0;
        bool complete = true;
        // By column, at most kMaxTableColumns: the cells of rows above that
        // reach into the row being gathered.
        std::vector<Span> spans;
    };

    struct Open {
        Kind kind = Kind::Children;
        const GumboNode* node = nullptr;
        // The children it takes now: its own, or those of an element flattened into it.
        DrawnTree::Children at{};
        // Its own children (at before any flattening).
        DrawnTree::Children first{};
        // Where `at` goes on in the elements flattened into it, outermost first.
        std::vector<DrawnTree::Children> flattened{};
        // Where the element itself writes.
        Writer* out = nullptr;
        // Text rendered apart: the children write here; null when they write to `out`.
        std::unique_ptr<Writer> inner{};
        // List: its kind and the next item's number, wide enough that a start
        // value of any int plus one per item never overflows.
        bool ordered = false;
        long long number = 1;
        // Table and its groups, rows and cells: the rows gathered so far (owned by the table).
        std::unique_ptr<TableRows> own_rows{};
        TableRows* rows = nullptr;
        // TableRow: its cells so far, one per column (a colspan takes several).
        std::vector<std::string> cells{};
        bool all_header = true;
        // TableRow: the columns that cells of the rows above take in this one.
        std::vector<bool> spanned{};
        // TableGroup: the range of `rows` it fills, when it is the table's head or foot.
        std::optional<RowRange>* drawn_apart = nullptr;
        // Select, SelectPart and Option: where their select is among the open elements.
        std::size_t select = 0;
        // Select: the options written so far.
        std::size_t options = 0;
    };

    Writer& children_writer(const Open& open) const { return open.inner ? *open.inner : *open.out; }

    void visit(const GumboNode& node, Writer& w) {
        switch (node.type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            enter(node, w);
            break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
            w.text(node.v.text.text);
            break;
        case GUMBO_NODE_WHITESPACE:
            w.space();
            break;
        case GUMBO_NODE_COMMENT:
        case GUMBO_NODE_DOCUMENT:
            break;
        }
    }

    // Elements a browser does not draw, and in a preview the furniture and
    // decorative images, are not written, nor is anything they hold.
    bool skipped(const GumboNode& node) const { return !is_drawn(node) || (preview_ && html::is_left_out(node)); }

    // The tree the children of the element being taken stand in.
    std::size_t tree() const { return open_.empty() ? DrawnTree::kDocumentTree : open_.back().at.tree; }

    // `node` is a child the top element takes.
    Open& push(Kind kind, const GumboNode& node, Writer& w) {
        const DrawnTree::Children children = drawn_.children(node, tree());
        return open_.emplace_back(Open{.kind = kind, .node = &node, .at = children, .first = children, .out = &w});
    }

    // The next child the element at `index` takes, or null once it is done.
    const GumboNode* next_child(std::size_t index) {
        Open& open = open_[index];
        if (open.rows && !open.rows->complete) return nullptr;
        if (open.kind == Kind::TableRow && open.cells.size() >= kMaxTableColumns) return nullptr;
        while (open.at.next == open.at.nodes.length) {
            if (open.flattened.empty()) return nullptr;
            drawn_.close(open.at);
            open.at = open.flattened.back();
            open.flattened.pop_back();
        }
        return &open.at.nodes[open.at.next++];
    }

    // The Opens a page within the nesting bound takes: the document, html
    // and the levels below it.
    static constexpr std::size_t kMaxOpen = platform::html::nesting::kMaxHtmlNesting + 3;

    // Past kMaxOpen an element is flattened into the one taking it, but for
    // the parts that make up a table, list or select: each takes one level
    // more at most (a table's at most three), and their children are
    // flattened again.
    bool flattens(const Open& open, const GumboNode& child) const {
        if (open_.size() < kMaxOpen || child.type != GUMBO_NODE_ELEMENT) return false;
        switch (open.kind) {
        case Kind::Table:
        case Kind::TableGroup:
        case Kind::TableRow:
            return false;
        case Kind::List:
            return child.v.element.tag != GUMBO_TAG_LI;
        case Kind::Select:
        case Kind::SelectPart:
            return child.v.element.tag != GUMBO_TAG_OPTION;
        default:
            return true;
        }
    }

    void take_child(std::size_t index, const GumboNode& child) {
        Open& open = open_[index];
        if (flattens(open, child)) {
            flattened_ = true;
            if (skipped(child)) return;
            open.flattened.push_back(open.at);
            open.at = drawn_.children(child, open.at.tree);
            return;
        }
        switch (open.kind) {
        case Kind::List:
            if (child.type == GUMBO_NODE_ELEMENT && child.v.element.tag == GUMBO_TAG_LI) return enter_list_item(index, child);
            return visit(child, *open.out);
        case Kind::Table:
        case Kind::TableGroup:
            return take_table_part(index, child);
        case Kind::TableRow:
            return take_cell(index, child);
        case Kind::Select:
        case Kind::SelectPart:
            return take_select_part(index, child);
        default:
            return visit(child, children_writer(open));
        }
    }

    // The inline text of an element's children is rendered apart, so that its
    // markers can hug the words. Each level of this copies what the levels
    // inside made: past a few the children are written in place, unmarked.
    Open& enter_apart(const GumboNode& node, Writer& w, Kind kind = Kind::Apart) {
        Open& open = push(kind, node, w);
        if (apart_depth_ >= kMaxApartDepth) return open;
        open.inner = std::make_unique<Writer>(w.room());
        ++apart_depth_;
        return open;
    }

    struct ApartText {
        std::string text;
        bool trailing_space = false;
    };

    ApartText leave_apart(Open& open) {
        if (!open.inner) return {};
        --apart_depth_;
        Writer& w = *open.out;
        if (open.inner->truncated()) {
            w.stop();
            return {};
        }
        if (open.inner->leading_space()) w.space();
        return {std::string(utils::text::trim(open.inner->result())), open.inner->trailing_space()};
    }

    std::string resolve(std::string_view address) const {
        const auto trimmed = utils::text::trim(address);
        if (auto url = platform::url::parse(trimmed, base_ ? &*base_ : nullptr)) return url->href();
        return std::string(trimmed);
    }

    // `node` is a child the top element takes.
    std::string text_content(const GumboNode& node) {
        std::string text;
        for_each_text(
            node, tree(), drawn_, [this](const GumboNode& child) { return skipped(child); },
            [&text](std::string_view piece) { text.append(piece); });
        return text;
    }

    void enter_list(const GumboNode& node, Writer& w, bool ordered) {
        w.block_break(list_depth_ > 0 ? 1 : 2);
        ++list_depth_;
        long long number = 1;
        if (ordered) {
            const std::string start(attribute(node.v.element, "start"));
            try {
                if (!start.empty()) number = std::stoi(start);
            } catch (...) {
            }
        }
        Open& open = push(Kind::List, node, w);
        open.ordered = ordered;
        open.number = number;
    }

    void enter_list_item(std::size_t list, const GumboNode& item) {
        Writer& w = *open_[list].out;
        const std::string marker = open_[list].ordered ? std::to_string(open_[list].number++) + ". " : "- ";
        w.block_break(1);
        w.push_prefix(std::string(marker.size(), ' '));
        w.set_marker(marker);
        push(Kind::ListItem, item, w);
    }

    // A select reads as the choices it offers: its options, wherever its
    // groups and wrappers put them. The text the parser kept in it, its
    // groups' labels and legends and its separators are not choices, nor is
    // its button, which shows the chosen one again (the copy in its
    // selectedcontent).
    void take_select_part(std::size_t index, const GumboNode& child) {
        if (child.type != GUMBO_NODE_ELEMENT) return;
        const GumboTag tag = child.v.element.tag;
        const std::size_t select = open_[index].select;
        Writer& w = *open_[index].out;
        if (tag == GUMBO_TAG_OPTION) {
            Open& option = enter_apart(child, w, Kind::Option);
            option.select = select;
            // Past the levels rendered apart, the options are only kept apart.
            if (!option.inner) w.space();
            return;
        }
        if (tag == GUMBO_TAG_BUTTON || tag == GUMBO_TAG_SELECTEDCONTENT || skipped(child)) return;
        push(Kind::SelectPart, child, w).select = select;
    }

    // Options other than the first follow a ", ", so that options written
    // without white space between them, as tools write them, stay apart.
    void leave_option(const Open& option) {
        Writer& w = *option.out;
        if (!option.inner) return w.space();
        --apart_depth_;
        if (option.inner->truncated()) return w.stop();
        const std::string text = one_line(option.inner->result());
        if (text.empty()) return;
        w.content(open_[option.select].options++ == 0 ? text : ", " + text);
    }

    // Cells past kMaxTableColumns are not rendered at all; leave_row counts them.
    void take_table_part(std::size_t index, const GumboNode& child) {
        if (child.type != GUMBO_NODE_ELEMENT) return;
        const GumboTag tag = child.v.element.tag;
        TableRows* rows = open_[index].rows;
        Writer& w = *open_[index].out;
        if (tag == GUMBO_TAG_CAPTION) {
            // The rows are written when the table ends, so the caption's
            // paragraph comes before them, as a browser draws it.
            w.block_break(2);
            push(Kind::Block, child, w);
            return;
        }
        const bool group = tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT;
        if (!group && tag != GUMBO_TAG_TR) return;
        Open& open = push(group ? Kind::TableGroup : Kind::TableRow, child, w);
        open.rows = rows;
        if (group) {
            std::optional<RowRange>* apart =
                tag == GUMBO_TAG_THEAD ? &rows->head : tag == GUMBO_TAG_TFOOT ? &rows->foot : nullptr;
            if (apart && !*apart) {
                *apart = RowRange{rows->rows.size(), rows->rows.size()};
                open.drawn_apart = apart;
            }
            return;
        }
        open.spanned.resize(rows->spans.size());
        for (std::size_t c = 0; c < rows->spans.size(); ++c) open.spanned[c] = rows->spans[c].rows_below > 0;
    }

    // HTML's rules for parsing a non-negative integer: leading white space,
    // an optional "+", then digits; nothing when no digit follows.
    static std::optional<std::size_t> non_negative(std::string_view text, std::size_t at_most) {
        std::size_t i = 0;
        while (i < text.size() && is_space(text[i])) ++i;
        if (i < text.size() && text[i] == '+') ++i;
        if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        std::size_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            value = std::min(at_most, value * 10 + static_cast<std::size_t>(text[i] - '0'));
        }
        return value;
    }

    // A cell's text in a Markdown row: one line, and every "|" escaped, so
    // that no text breaks the row into more columns. GFM's table step turns
    // each "\|" of the row into "|" before the cell's inline text is read:
    // in text the backslashes right before a "|" are doubled, so that they
    // still read as written; in a code span, where no backslash escapes,
    // they are left as they are.
    static std::string cell_text(std::string_view inner) {
        std::string text;
        text.reserve(inner.size());
        for (const char c : one_line(inner)) {
            if (c == kCodeSpanPipe) {
                text.append("\\|");
            } else if (c == '|') {
                std::size_t backslashes = 0;
                while (backslashes < text.size() && text[text.size() - 1 - backslashes] == '\\') ++backslashes;
                text.append(backslashes, '\\');
                text.append("\\|");
            } else {
                text.push_back(c);
            }
        }
        return text;
    }

    // Counts `bytes` more into the table; false (and the table left
    // unwritten) once it could no longer be written.
    static bool take_bytes(TableRows& table, std::size_t bytes, const Writer& out) {
        table.bytes = utils::numbers::saturating_add(table.bytes, bytes);
        if (table.bytes > out.room()) table.complete = false;
        return table.complete;
    }

    // Puts the carried cells of the rows above into `row` up to the column
    // `until` (or up to the last one that reaches into it).
    static bool fill_spanned(Open& row, std::size_t until, const Writer& out) {
        TableRows& table = *row.rows;
        const std::size_t end = std::min(until, row.spanned.size());
        while (row.cells.size() < end && row.spanned[row.cells.size()]) {
            const std::string& text = table.spans[row.cells.size()].text;
            if (!take_bytes(table, text.size(), out)) return false;
            row.cells.push_back(text);
        }
        return true;
    }

    void take_cell(std::size_t row, const GumboNode& cell) {
        if (cell.type != GUMBO_NODE_ELEMENT) return;
        const GumboTag tag = cell.v.element.tag;
        if (tag != GUMBO_TAG_TD && tag != GUMBO_TAG_TH) return;
        open_[row].all_header = open_[row].all_header && tag == GUMBO_TAG_TH;
        TableRows* rows = open_[row].rows;
        Writer& w = *open_[row].out;
        Open& open = push(Kind::TableCell, cell, w);
        open.rows = rows;
        open.inner = std::make_unique<Writer>(w.room() - std::min(w.room(), rows->bytes));
        ++apart_depth_;
        ++cell_depth_;
    }

    // The cell takes the first column of its row that no cell above spans
    // into, and as many more as its colspan says (empty ones, so that the
    // cells after it stay under their own headers); with a rowspan, its text
    // is carried down into the same columns of the rows below.
    void leave_cell(std::size_t index) {
        --apart_depth_;
        --cell_depth_;
        Open& open = open_[index];
        TableRows& table = *open.rows;
        Open& row = open_[index - 1];
        if (open.inner->truncated()) {
            table.complete = false;
            return;
        }
        std::string text = cell_text(open.inner->result());
        if (!take_bytes(table, text.size(), *open.out)) return;
        if (!fill_spanned(row, kMaxTableColumns, *open.out)) return;
        const std::size_t column = row.cells.size();
        if (column >= kMaxTableColumns) {
            ++cells_left_out_;
            return;
        }
        const GumboElement& cell = open.node->v.element;
        const std::size_t colspan =
            std::max<std::size_t>(1, non_negative(attribute(cell, "colspan"), 1000).value_or(1));
        const std::size_t rowspan = non_negative(attribute(cell, "rowspan"), 65534).value_or(1);
        const std::size_t last = std::min(column + colspan, kMaxTableColumns);
        const std::size_t rows_below = rowspan == 0 ? std::numeric_limits<std::size_t>::max() : rowspan - 1;
        if (rows_below > 0) {
            if (table.spans.size() < last) table.spans.resize(last);
            table.spans[column] = {text, rows_below};
        }
        row.cells.push_back(std::move(text));
        for (std::size_t c = column + 1; c < last; ++c) {
            // Cells that overlap the spans of the rows above keep their columns.
            if (c < row.spanned.size() && row.spanned[c]) break;
            if (rows_below > 0) table.spans[c] = {std::string(), rows_below};
            row.cells.emplace_back();
        }
    }

    void leave_row(Open& open) {
        TableRows& table = *open.rows;
        if (!table.complete) return;
        // The spans of the rows above reach past this row's own cells too.
        for (std::size_t c = open.cells.size(); c < open.spanned.size(); ++c) {
            if (!open.spanned[c]) continue;
            while (open.cells.size() < c) open.cells.emplace_back();
            if (!fill_spanned(open, c + 1, *open.out)) return;
        }
        for (std::size_t c = 0; c < open.spanned.size(); ++c) {
            if (!open.spanned[c]) continue;
            Span& span = table.spans[c];
            if (span.rows_below != std::numeric_limits<std::size_t>::max()) --span.rows_below;
        }
        if (open.cells.size() >= kMaxTableColumns) {
            for (unsigned i = open.at.next; i < open.at.nodes.length; ++i) {
                const GumboNode& child = open.at.nodes[i];
                if (child.type == GUMBO_NODE_ELEMENT &&
                    (child.v.element.tag == GUMBO_TAG_TD || child.v.element.tag == GUMBO_TAG_TH)) {
                    ++cells_left_out_;
                }
            }
        }
        table.header_cells.push_back(open.all_header && !open.cells.empty());
        table.rows.push_back(std::move(open.cells));
    }

    void write_table(const TableRows& table, Writer& w) {
        if (!table.complete) return w.stop();
        const auto& rows = table.rows;
        // Rows are padded to the widest row shown, at most kMaxTableColumns.
        std::size_t columns = 0;
        for (const auto& row : rows) columns = std::max(columns, row.size());
        if (columns == 0) return;
        auto write_row = [&](const std::vector<std::string>& row) {
            std::string line = "|";
            for (std::size_t c = 0; c < columns; ++c) line += " " + (c < row.size() ? row[c] : std::string()) + " |";
            w.content(line);
            w.line_break();
        };
        std::vector<std::size_t> order;
        order.reserve(rows.size());
        const auto in = [](const std::optional<RowRange>& range, std::size_t r) { return range && range->holds(r); };
        if (table.head) for (std::size_t r = table.head->begin; r < table.head->end; ++r) order.push_back(r);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (!in(table.head, r) && !in(table.foot, r)) order.push_back(r);
        }
        if (table.foot) for (std::size_t r = table.foot->begin; r < table.foot->end; ++r) order.push_back(r);
        // The first row drawn heads the table when it is the head's or all
        // its cells are header cells.
        const std::size_t top = order.front();
        const bool has_header = !rows[top].empty() && (table.header_cells[top] || in(table.head, top));
        w.block_break(2);
        std::size_t first = 0;
        if (has_header) {
            write_row(rows[top]);
            first = 1;
        } else {
            write_row(std::vector<std::string>(columns));
        }
        std::string separator = "|";
        for (std::size_t c = 0; c < columns; ++c) separator += " --- |";
        w.content(separator);
        w.line_break();
        for (std::size_t i = first; i < order.size(); ++i) write_row(rows[order[i]]);
        w.block_break(2);
    }

    void enter(const GumboNode& node, Writer& w) {
        const GumboElement& el = node.v.element;
        if (skipped(node)) return;
        switch (el.tag) {
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
            w.block_break(2);
            enter_apart(node, w);
            return;
        case GUMBO_TAG_B:
        case GUMBO_TAG_STRONG:
        case GUMBO_TAG_I:
        case GUMBO_TAG_EM:
        case GUMBO_TAG_S:
        case GUMBO_TAG_DEL:
        case GUMBO_TAG_STRIKE:
        case GUMBO_TAG_A:
            enter_apart(node, w);
            return;
        case GUMBO_TAG_CODE:
            return write_code_span(text_content(node), w);
        case GUMBO_TAG_PRE: {
            // The parser has already dropped a line feed right after <pre>,
            // as a browser does; each one left starts a new line, but for a
            // last one, which only ends the last line.
            std::string code = text_content(node);
            // A row is one line: preformatted text in a cell is a code span,
            // as inline code is.
            if (cell_depth_ > 0) {
                if (code.ends_with('\n')) code.pop_back();
                return write_code_span(std::move(code), w);
            }
            if (!code.empty() && !code.ends_with('\n')) code.push_back('\n');
            const std::string fence = code_block_fence(code);
            w.block_break(2);
            w.content(fence);
            w.raw(code);
            w.line_break();
            w.content(fence);
            w.block_break(2);
            return;
        }
        case GUMBO_TAG_IMG: {
            const std::string_view src = preview_ ? html::image_source(el) : attribute(el, "src");
            if (utils::text::is_blank(src)) return;
            w.content("![" + std::string(utils::text::trim(attribute(el, "alt"))) + "](" + resolve(src) + ")");
            return;
        }
        case GUMBO_TAG_BR:
            w.line_break();
            return;
        case GUMBO_TAG_HR:
            w.block_break(2);
            w.content("---");
            w.block_break(2);
            return;
        case GUMBO_TAG_UL:
            return enter_list(node, w, false);
        case GUMBO_TAG_OL:
            return enter_list(node, w, true);
        // Lists as a browser shows them.
        case GUMBO_TAG_MENU:
        case GUMBO_TAG_DIR:
            return enter_list(node, w, false);
        case GUMBO_TAG_BLOCKQUOTE:
            w.block_break(2);
            w.push_prefix("> ");
            push(Kind::Quote, node, w);
            return;
        case GUMBO_TAG_SELECT: {
            // A select sits among the words around it, as a box of its own:
            // its options read as one run of choices there, apart from them.
            w.space();
            Open& open = push(Kind::Select, node, w);
            open.select = open_.size() - 1;
            return;
        }
        case GUMBO_TAG_TABLE: {
            // A table inside a cell is written as its text: its own rows
            // would break the row of the cell they are in.
            if (cell_depth_ > 0 || apart_depth_ >= kMaxApartDepth) {
                w.space();
                push(Kind::Spaced, node, w);
                return;
            }
            Open& open = push(Kind::Table, node, w);
            open.own_rows = std::make_unique<TableRows>();
            open.rows = open.own_rows.get();
            return;
        }
        case GUMBO_TAG_P:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_MAIN:
        case GUMBO_TAG_HEADER:
        case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_ASIDE:
        case GUMBO_TAG_NAV:
        case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_DL:
        case GUMBO_TAG_DT:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_SUMMARY:
        case GUMBO_TAG_DIALOG:
        case GUMBO_TAG_SEARCH:
        case GUMBO_TAG_HGROUP:
        case GUMBO_TAG_FIELDSET:
        case GUMBO_TAG_LEGEND:
        case GUMBO_TAG_CENTER:
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_LISTING:
        case GUMBO_TAG_XMP:
        case GUMBO_TAG_PLAINTEXT:
        // Outside a select, where a browser draws each as a block.
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_OPTGROUP:
            break;
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_TR:
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
            // The parts of a table written as its text.
            w.space();
            push(Kind::Spaced, node, w);
            return;
        default:
            push(Kind::Children, node, w);
            return;
        }
        w.block_break(2);
        push(Kind::Block, node, w);
    }

    // A code span that a reader takes back as `code`: a fence longer than
    // any run of backticks in it, and a space inside each fence where the
    // code begins or ends with a backtick, or with a space at both ends
    // (one of which a reader strips, unless the code is all spaces). Line
    // ends become the spaces a reader would make of them; in a cell each "|"
    // is left for cell_text. Only empty code has no span.
    void write_code_span(std::string code, Writer& w) const {
        if (code.empty()) return;
        std::replace(code.begin(), code.end(), '\n', ' ');
        std::size_t run = 0;
        std::size_t longest_run = 0;
        for (const char c : code) {
            run = c == '`' ? run + 1 : 0;
            longest_run = std::max(longest_run, run);
        }
        const std::string fence(longest_run + 1, '`');
        const bool spaces = code.find_first_not_of(' ') == std::string::npos;
        const bool padded =
            code.front() == '`' || code.back() == '`' || (code.front() == ' ' && code.back() == ' ' && !spaces);
        if (cell_depth_ > 0) std::replace(code.begin(), code.end(), '|', kCodeSpanPipe);
        const std::string_view pad = padded ? " " : "";
        w.content(fmt::format("{}{}{}{}{}", fence, pad, code, pad, fence));
    }

    // The element at `index` has taken all its children.
    void leave(std::size_t index) {
        Open& open = open_[index];
        Writer& w = *open.out;
        switch (open.kind) {
        case Kind::Children:
            return;
        case Kind::Spaced:
        case Kind::Select:
            return w.space();
        case Kind::SelectPart:
            return;
        case Kind::Option:
            return leave_option(open);
        case Kind::TableGroup:
            // A rowspan ends with its row group.
            for (Span& span : open.rows->spans) span.rows_below = 0;
            if (open.drawn_apart) (*open.drawn_apart)->end = open.rows->rows.size();
            return;
        case Kind::Block:
            return w.block_break(2);
        case Kind::Quote:
            w.block_break(2);
            return w.pop_prefix();
        case Kind::List:
            --list_depth_;
            return w.block_break(list_depth_ > 0 ? 1 : 2);
        case Kind::ListItem:
            w.set_marker(std::nullopt);
            w.pop_prefix();
            return w.block_break(1);
        case Kind::Table:
            return write_table(*open.rows, w);
        case Kind::TableRow:
            return leave_row(open);
        case Kind::TableCell:
            return leave_cell(index);
        case Kind::Apart:
            return leave_marked(open);
        }
    }

    void leave_marked(Open& open) {
        Writer& w = *open.out;
        const GumboElement& el = open.node->v.element;
        auto [text, trailing_space] = leave_apart(open);
        switch (el.tag) {
        case GUMBO_TAG_A: {
            const std::string_view href = attribute(el, "href");
            if (href.empty() || href.starts_with('#')) {
                w.content(text);
            } else if (!text.empty()) {
                w.content("[" + text + "](" + resolve(href) + ")");
            }
            if (trailing_space) w.space();
            return;
        }
        case GUMBO_TAG_B:
        case GUMBO_TAG_STRONG:
            return wrap(w, text, trailing_space, "**");
        case GUMBO_TAG_I:
        case GUMBO_TAG_EM:
            return wrap(w, text, trailing_space, "*");
        case GUMBO_TAG_S:
        case GUMBO_TAG_DEL:
        case GUMBO_TAG_STRIKE:
            return wrap(w, text, trailing_space, "~~");
        default: { // a heading
            const int level = static_cast<int>(el.tag - GUMBO_TAG_H1) + 1;
            std::replace(text.begin(), text.end(), '\n', ' ');
            if (!text.empty()) w.content(std::string(static_cast<std::size_t>(level), '#') + " " + text);
            w.block_break(2);
            return;
        }
        }
    }

    static void wrap(Writer& w, const std::string& text, bool trailing_space, std::string_view marker) {
        if (!text.empty()) w.content(std::string(marker) + text + std::string(marker));
        if (trailing_space) w.space();
    }

public:
    // Elements past kMaxOpen were flattened.
    bool flattened() const { return flattened_; }
    // Cells of the rows written that were past kMaxTableColumns.
    std::size_t cells_left_out() const { return cells_left_out_; }

private:
    std::optional<Url> base_;
    DrawnTree& drawn_;
    bool preview_ = false;
    std::vector<Open> open_;
    bool flattened_ = false;
    std::size_t cells_left_out_ = 0;
    int list_depth_ = 0;
    // Elements among the open ones rendered apart.
    std::size_t apart_depth_ = 0;
    // Table cells among the open ones.
    std::size_t cell_depth_ = 0;
};

std::size_t bytes_per_html_byte(std::size_t html_bytes, std::size_t per_byte, std::size_t allowance) {
    const std::size_t scaled =
        html_bytes > std::numeric_limits<std::size_t>::max() / per_byte ? std::numeric_limits<std::size_t>::max()
                                                                        : html_bytes * per_byte;
    return utils::numbers::saturating_add(scaled, allowance);
}

} // namespace

std::size_t markdown_output_limit(std::size_t html_bytes) {
    return bytes_per_html_byte(html_bytes, kMarkdownBytesPerHtmlByte, kMarkdownOutputAllowance);
}

std::size_t html_parse_budget(std::size_t html_bytes) {
    return bytes_per_html_byte(html_bytes, kParseBytesPerHtmlByte, kParseAllowance);
}

std::string html_to_markdown(std::string_view html, std::string_view base_url) {
    return html_to_markdown(html, base_url, html_parse_budget(html.size()));
}

namespace {

// A page parsed once, within its budget: the tree, or the line that says why
// there is none. The tree points into the bounded text and lives in the arena.
struct ParsedPage {
    platform::html::nesting::BoundedHtml bounded;
    std::optional<platform::html::ParseArena> arena;
    const GumboOutput* output = nullptr;
    std::string refusal;
};

void parse_page(std::string_view html, std::size_t parse_budget, ParsedPage& page) {
    page.bounded = platform::html::nesting::bound_html_nesting(html);
    const platform::html::ParseBudget budget{parse_budget, platform::html::parse_cpu_budget(page.bounded.html.size())};
    page.arena.emplace(budget);
    GumboOptions options = kGumboDefaultOptions;
    // Parse errors are of no use here, and each one copies the stack of open elements.
    options.max_errors = 0;
    const GumboOutput* output = platform::html::parse_in_arena(*page.arena, options, page.bounded.html);
    if (!output) {
        switch (page.arena->stop()) {
        case platform::html::ParseStop::Memory:
            page.refusal = fmt::format("_This page was not converted: parsing its HTML needed more than {} MiB._",
                                       page.arena->budget().memory / 1'048'576);
            return;
        case platform::html::ParseStop::Time:
            page.refusal =
                fmt::format("_This page was not converted: parsing its HTML needed more than {:.2f} s of CPU time._",
                            std::chrono::duration<double>(page.arena->budget().cpu).count());
            return;
        case platform::html::ParseStop::ParserFault:
            page.refusal = "_This page was not converted: the HTML parser failed on it._";
            return;
        default:
            page.refusal = "_This page was not converted: its parse could not be bounded._";
            return;
        }
    }
    // The nesting pass keeps the tree within its bound where its model of
    // the parser holds; where it does not, the tree is measured here, so
    // that no walk below ever meets a deeper one (the levels count from the
    // body's children).
    if (const std::size_t levels = platform::html::element_levels_below(*output->root);
        levels > platform::html::nesting::kMaxHtmlNesting + 1) {
        page.refusal = fmt::format("_This page was not converted: its elements nest deeper than {} levels._",
                                   platform::html::nesting::kMaxHtmlNesting);
        return;
    }
    page.output = output;
}

// The Markdown of what `root` (standing in `tree`, with the trees around it
// open in `drawn`) draws, with the notes on what was left out or flattened.
std::string write_markdown(const ParsedPage& page, const GumboNode& root, std::size_t tree, DrawnTree& drawn,
                           bool preview, std::string_view base_url, std::size_t html_bytes) {
    Converter converter(platform::url::parse(base_url), drawn, preview);
    const std::size_t limit = markdown_output_limit(html_bytes);
    Writer writer(limit);
    converter.convert(root, tree, writer);
    std::string markdown = writer.result();
    auto note = [&markdown](std::string_view text) {
        if (!markdown.empty()) markdown.append("\n\n");
        markdown.append(text);
    };
    if (page.bounded.flattened || converter.flattened()) {
        note(fmt::format("_Elements nested deeper than {} levels in this page are shown flattened._",
                         platform::html::nesting::kMaxHtmlNesting));
    }
    if (const std::size_t cells = converter.cells_left_out(); cells > 0) {
        note(fmt::format("_{} past the first {} columns of {} left out._",
                         cells == 1 ? std::string("1 table cell") : fmt::format("{} table cells", cells),
                         kMaxTableColumns, cells == 1 ? "its row is" : "their rows are"));
    }
    if (writer.truncated()) note(fmt::format("_The rest of this page is left out: its Markdown passed {} bytes._", limit));
    return markdown;
}

} // namespace

std::string html_to_markdown(std::string_view html, std::string_view base_url, std::size_t parse_budget) {
    ParsedPage page;
    parse_page(html, parse_budget, page);
    if (!page.output) return page.refusal;
    DrawnTree drawn;
    return write_markdown(page, *page.output->document, DrawnTree::kDocumentTree, drawn, false, base_url, html.size());
}

PageReading read_page_for_preview(std::string_view html, std::string_view base_url) {
    ParsedPage page;
    parse_page(html, html_parse_budget(html.size()), page);
    if (!page.output) return {std::nullopt, std::move(page.refusal)};
    PageReading reading;
    reading.title = html::html_title(*page.output->document);
    DrawnTree drawn;
    const html::FoundPart part = html::readable_part(*page.output->document, drawn);
    reading.markdown = write_markdown(page, *part.node, part.tree, drawn, true, base_url, html.size());
    return reading;
}

} // namespace tovalo::commands::web_page::markdown
