#include "commands/web_page/markdown/html_to_markdown.hpp"

#include "platform/url/whatwg_url.hpp"
#include "utils/text/unicode.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::commands::web_page::markdown {

namespace {

using platform::url::Url;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Writes Markdown line by line: block breaks are held back until content
// follows (so no block leaves stray blank lines or spaces behind), and every
// line starts with the prefixes of the quotes and list items around it.
class Writer {
public:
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
        if (text.empty()) return;
        flush();
        begin_line();
        out_.append(text);
    }
    // Preformatted text: line feeds are kept and each new line gets the prefixes.
    void raw(std::string_view text) {
        for (char c : text) {
            if (c == '\n') {
                flush();
                begin_line();
                newline();
            } else {
                content(std::string_view(&c, 1));
            }
        }
    }
    // Writes the held-back breaks (or space) before what comes next.
    void flush() {
        if (pending_newlines_ > 0) {
            if (!line_start_) newline();
            for (int i = 1; i < pending_newlines_; ++i) {
                out_.append(utils::text::trim_end(prefix_text(false)));
                newline();
            }
            pending_newlines_ = 0;
        } else if (pending_space_ && !line_start_) {
            out_.push_back(' ');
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

private:
    void newline() {
        out_.push_back('\n');
        line_start_ = true;
    }
    void begin_line() {
        if (!line_start_) return;
        out_.append(prefix_text(true));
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

    std::string out_;
    std::vector<std::string> prefixes_;
    std::optional<std::string> marker_;
    int pending_newlines_ = 0;
    bool pending_space_ = false;
    bool leading_space_ = false;
    bool line_start_ = true;
};

std::string_view attribute(const GumboElement& element, const char* name) {
    const GumboAttribute* attr = gumbo_get_attribute(&element.attributes, name);
    return attr ? std::string_view(attr->value) : std::string_view();
}

class Converter {
public:
    explicit Converter(std::optional<Url> base) : base_(std::move(base)) {}

    void node(const GumboNode& node, Writer& w) {
        switch (node.type) {
        case GUMBO_NODE_DOCUMENT:
            children(node.v.document.children, w);
            break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            element(node, w);
            break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
            w.text(node.v.text.text);
            break;
        case GUMBO_NODE_WHITESPACE:
            w.space();
            break;
        case GUMBO_NODE_COMMENT:
            break;
        }
    }

private:
    void children(const GumboVector& nodes, Writer& w) {
        for (unsigned i = 0; i < nodes.length; ++i) node(*static_cast<const GumboNode*>(nodes.data[i]), w);
    }

    // The inline text of an element's children, rendered apart so that its
    // markers can hug the words.
    std::string inline_text(const GumboNode& node, Writer& w) {
        Writer inner;
        children(node.v.element.children, inner);
        if (inner.leading_space()) w.space();
        std::string text(utils::text::trim(inner.result()));
        trailing_space_ = inner.trailing_space();
        return text;
    }

    void wrapped(const GumboNode& node, Writer& w, std::string_view marker) {
        const std::string text = inline_text(node, w);
        if (!text.empty()) w.content(std::string(marker) + text + std::string(marker));
        if (trailing_space_) w.space();
    }

    std::string resolve(std::string_view address) const {
        const auto trimmed = utils::text::trim(address);
        if (auto url = platform::url::parse(trimmed, base_ ? &*base_ : nullptr)) return url->href();
        return std::string(trimmed);
    }

    void block(const GumboNode& node, Writer& w) {
        w.block_break(2);
        children(node.v.element.children, w);
        w.block_break(2);
    }

    static std::string text_content(const GumboNode& node) {
        if (node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_WHITESPACE || node.type == GUMBO_NODE_CDATA)
            return node.v.text.text;
        if (node.type != GUMBO_NODE_ELEMENT && node.type != GUMBO_NODE_TEMPLATE) return {};
        std::string text;
        const GumboVector& nodes = node.v.element.children;
        for (unsigned i = 0; i < nodes.length; ++i) {
            const auto& child = *static_cast<const GumboNode*>(nodes.data[i]);
            if (child.type == GUMBO_NODE_ELEMENT && child.v.element.tag == GUMBO_TAG_BR) text.push_back('\n');
            else text.append(text_content(child));
        }
        return text;
    }

    void list(const GumboNode& node, Writer& w, bool ordered) {
        w.block_break(list_depth_ > 0 ? 1 : 2);
        ++list_depth_;
        int number = 1;
        if (ordered) {
            const std::string start(attribute(node.v.element, "start"));
            try {
                if (!start.empty()) number = std::stoi(start);
            } catch (...) {
            }
        }
        const GumboVector& items = node.v.element.children;
        for (unsigned i = 0; i < items.length; ++i) {
            const auto& item = *static_cast<const GumboNode*>(items.data[i]);
            if (item.type != GUMBO_NODE_ELEMENT || item.v.element.tag != GUMBO_TAG_LI) {
                this->node(item, w);
                continue;
            }
            const std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
            w.block_break(1);
            w.push_prefix(std::string(marker.size(), ' '));
            w.set_marker(marker);
            children(item.v.element.children, w);
            w.set_marker(std::nullopt);
            w.pop_prefix();
            w.block_break(1);
        }
        --list_depth_;
        w.block_break(list_depth_ > 0 ? 1 : 2);
    }

    void rows_of(const GumboNode& node, std::vector<std::vector<std::string>>& rows, bool& has_header) {
        const GumboVector& nodes = node.v.element.children;
        for (unsigned i = 0; i < nodes.length; ++i) {
            const auto& child = *static_cast<const GumboNode*>(nodes.data[i]);
            if (child.type != GUMBO_NODE_ELEMENT) continue;
            const GumboTag tag = child.v.element.tag;
            if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
                rows_of(child, rows, has_header);
            } else if (tag == GUMBO_TAG_TR) {
                std::vector<std::string> cells;
                bool all_header = true;
                const GumboVector& cell_nodes = child.v.element.children;
                for (unsigned j = 0; j < cell_nodes.length; ++j) {
                    const auto& cell = *static_cast<const GumboNode*>(cell_nodes.data[j]);
                    if (cell.type != GUMBO_NODE_ELEMENT) continue;
                    const GumboTag cell_tag = cell.v.element.tag;
                    if (cell_tag != GUMBO_TAG_TD && cell_tag != GUMBO_TAG_TH) continue;
                    all_header = all_header && cell_tag == GUMBO_TAG_TH;
                    Writer inner;
                    children(cell.v.element.children, inner);
                    std::string text(utils::text::trim(inner.result()));
                    std::replace(text.begin(), text.end(), '\n', ' ');
                    cells.push_back(std::move(text));
                }
                if (rows.empty()) has_header = all_header && !cells.empty();
                rows.push_back(std::move(cells));
            }
        }
    }

    void table(const GumboNode& node, Writer& w) {
        std::vector<std::vector<std::string>> rows;
        bool has_header = false;
        rows_of(node, rows, has_header);
        std::size_t columns = 0;
        for (const auto& row : rows) columns = std::max(columns, row.size());
        if (columns == 0) return;
        auto write_row = [&](const std::vector<std::string>& row) {
            std::string line = "|";
            for (std::size_t c = 0; c < columns; ++c) line += " " + (c < row.size() ? row[c] : std::string()) + " |";
            w.content(line);
            w.line_break();
        };
        w.block_break(2);
        std::size_t first = 0;
        if (has_header) {
            write_row(rows[0]);
            first = 1;
        } else {
            write_row(std::vector<std::string>(columns));
        }
        std::string separator = "|";
        for (std::size_t c = 0; c < columns; ++c) separator += " --- |";
        w.content(separator);
        w.line_break();
        for (std::size_t r = first; r < rows.size(); ++r) write_row(rows[r]);
        w.block_break(2);
    }

    void element(const GumboNode& node, Writer& w) {
        const GumboElement& el = node.v.element;
        switch (el.tag) {
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_TITLE:
            return;
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6: {
            const int level = static_cast<int>(el.tag - GUMBO_TAG_H1) + 1;
            w.block_break(2);
            std::string text = inline_text(node, w);
            std::replace(text.begin(), text.end(), '\n', ' ');
            if (!text.empty()) w.content(std::string(static_cast<std::size_t>(level), '#') + " " + text);
            w.block_break(2);
            return;
        }
        case GUMBO_TAG_B:
        case GUMBO_TAG_STRONG:
            return wrapped(node, w, "**");
        case GUMBO_TAG_I:
        case GUMBO_TAG_EM:
            return wrapped(node, w, "*");
        case GUMBO_TAG_S:
        case GUMBO_TAG_DEL:
        case GUMBO_TAG_STRIKE:
            return wrapped(node, w, "~~");
        case GUMBO_TAG_CODE: {
            const std::string code = text_content(node);
            if (utils::text::is_blank(code)) return;
            const std::string fence = code.find('`') == std::string::npos ? "`" : "`` ";
            const std::string close = fence == "`" ? "`" : " ``";
            std::string flat = code;
            std::replace(flat.begin(), flat.end(), '\n', ' ');
            w.content(fence + flat + close);
            return;
        }
        case GUMBO_TAG_PRE: {
            std::string code = text_content(node);
            if (code.starts_with('\n')) code.erase(0, 1);
            while (code.ends_with('\n')) code.pop_back();
            w.block_break(2);
            w.content("```");
            w.line_break();
            w.raw(code);
            w.line_break();
            w.content("```");
            w.block_break(2);
            return;
        }
        case GUMBO_TAG_A: {
            const std::string text = inline_text(node, w);
            const bool space_after = trailing_space_;
            const std::string_view href = attribute(el, "href");
            if (href.empty() || href.starts_with('#')) {
                w.content(text);
            } else if (!text.empty()) {
                w.content("[" + text + "](" + resolve(href) + ")");
            }
            if (space_after) w.space();
            return;
        }
        case GUMBO_TAG_IMG: {
            const std::string_view src = attribute(el, "src");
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
            return list(node, w, false);
        case GUMBO_TAG_OL:
            return list(node, w, true);
        case GUMBO_TAG_BLOCKQUOTE:
            w.block_break(2);
            w.push_prefix("> ");
            children(el.children, w);
            w.block_break(2);
            w.pop_prefix();
            return;
        case GUMBO_TAG_TABLE:
            return table(node, w);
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
            return block(node, w);
        default:
            children(el.children, w);
            return;
        }
    }

    std::optional<Url> base_;
    int list_depth_ = 0;
    bool trailing_space_ = false;
};

} // namespace

std::string html_to_markdown(std::string_view html, std::string_view base_url) {
    std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
        gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
        [](GumboOutput* parsed) { gumbo_destroy_output(&kGumboDefaultOptions, parsed); });
    if (!output) return std::string(utils::text::trim(html));
    Converter converter(platform::url::parse(base_url));
    Writer writer;
    converter.node(*output->document, writer);
    return writer.result();
}

} // namespace tovalo::commands::web_page::markdown
