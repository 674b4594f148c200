// The Markdown reading behind the workspace links: cmark-gfm with source
// positions, turned into byte ranges of the input.
#include "chat/presentation/content/files/inline_links/href.hpp"
#include "chat/presentation/content/files/inline_links/links.hpp"
#include "chat/presentation/content/files/path_resolver/path_syntax.hpp"
#include "platform/dl/libraries.hpp"
#include "utils/text/unicode.hpp"

#include <cmark-gfm.h>

#include <memory>
#include <vector>

namespace tovalo::chat::presentation::content::files::inline_links {

namespace {

struct ParserDeleter {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// Byte offsets of the starts of the input's lines, as the parser counts them
// (LF, CR LF and a lone CR end a line).
class LineStarts {
public:
    explicit LineStarts(std::string_view text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (text[i] == '\n' || text[i] == '\r') starts_.push_back(i + 1);
        }
    }

    // The byte range [start, end) of a node: lines and columns count from 1,
    // the end column is the node's last byte. None for positions the input
    // does not have.
    std::optional<std::pair<std::size_t, std::size_t>> range(cmark_node* node, std::size_t size) const {
        const int start_line = cmark_node_get_start_line(node), start_column = cmark_node_get_start_column(node);
        const int end_line = cmark_node_get_end_line(node), end_column = cmark_node_get_end_column(node);
        if (start_line < 1 || end_line < 1 || start_column < 1 || end_column < 1) return std::nullopt;
        if (static_cast<std::size_t>(start_line) > starts_.size() || static_cast<std::size_t>(end_line) > starts_.size()) {
            return std::nullopt;
        }
        const std::size_t start = starts_[start_line - 1] + static_cast<std::size_t>(start_column) - 1;
        const std::size_t end = starts_[end_line - 1] + static_cast<std::size_t>(end_column);
        if (start >= end || end > size) return std::nullopt;
        return std::pair{start, end};
    }

private:
    std::vector<std::size_t> starts_;
};

std::string literal(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text == nullptr ? std::string() : std::string(text);
}

// The parser gives a code span the range of its content; the span itself
// takes in the equal backtick runs on both sides.
std::optional<std::pair<std::size_t, std::size_t>> code_span_range(std::string_view text, std::size_t start,
                                                                   std::size_t end) {
    std::size_t before = 0, after = 0;
    while (before < start && text[start - 1 - before] == '`') ++before;
    while (end + after < text.size() && text[end + after] == '`') ++after;
    if (before == 0 || before != after) return std::nullopt;
    return std::pair{start - before, end + after};
}

// The parser's inline positions are off in lazy continuation lines and inside
// some containers: a range is used only when the input there holds the code
// span (backticks around its content) or the link it stands for.
bool holds_code_span(std::string_view source, std::string_view code) {
    if (source.size() < 2 || source.front() != '`' || source.back() != '`') return false;
    std::string inner(source.substr(source.find_first_not_of('`')));
    inner.erase(inner.find_last_not_of('`') + 1);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\r' && i + 1 < inner.size() && inner[i + 1] == '\n') inner.erase(i, 1);
        if (inner[i] == '\n' || inner[i] == '\r') inner[i] = ' ';
    }
    return inner.find(code) != std::string::npos;
}

bool holds_link(std::string_view source) {
    if (source.size() < 2) return false;
    if (source.front() == '<') return source.back() == '>';
    return source.front() == '[' && (source.back() == ')' || source.back() == ']');
}

} // namespace

std::string rewrite_markdown_text_with_workspace_links(std::string_view text,
                                                       const std::optional<path_resolver::WorkspacePathResolver>& resolver) {
    // Without cmark-gfm (its error is logged once) the text keeps its links as written.
    if (!resolver || !platform::dl::libcmark.require()) return std::string(text);
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_SOURCEPOS));
    cmark_parser_feed(parser.get(), text.data(), text.size());
    std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
    if (!document) return std::string(text);

    const LineStarts lines(text);
    std::vector<MarkdownLinkCapture> captures;
    std::vector<MarkdownReplacement> replacements;
    // Captures whose range the input does not hold are still tracked, so that
    // their label text stays out of the enclosing context, but never replaced.
    std::vector<bool> capture_usable;
    std::size_t link_or_image_depth = 0;

    std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document.get()));
    for (auto event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter.get())) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        const auto type = cmark_node_get_type(node);
        if (event == CMARK_EVENT_ENTER) {
            if (type == CMARK_NODE_LINK) {
                const char* url = cmark_node_get_url(node);
                const auto range = lines.range(node, text.size());
                MarkdownLinkCapture capture{url == nullptr ? std::string() : std::string(url), {}, 0, 0};
                const bool usable = range && holds_link(text.substr(range->first, range->second - range->first));
                if (range) capture.start = range->first, capture.end = range->second;
                captures.push_back(std::move(capture));
                capture_usable.push_back(usable);
                ++link_or_image_depth;
            } else if (type == CMARK_NODE_IMAGE) {
                ++link_or_image_depth;
            } else if (type == CMARK_NODE_TEXT) {
                if (!captures.empty()) captures.back().label += literal(node);
            } else if (type == CMARK_NODE_CODE) {
                const std::string code = literal(node);
                if (!captures.empty()) {
                    captures.back().label += code;
                } else if (link_or_image_depth == 0 && path_resolver::looks_like_tracked_path(code)) {
                    auto rewritten = rewrite_existing_path_token(code, *resolver);
                    auto range = lines.range(node, text.size());
                    if (range) range = code_span_range(text, range->first, range->second);
                    if (rewritten && range &&
                        holds_code_span(text.substr(range->first, range->second - range->first), code)) {
                        replacements.push_back({std::move(*rewritten), range->first, range->second});
                    }
                }
            }
            continue;
        }
        // Leaf nodes (text, code, code blocks) have no exit event.
        if (type == CMARK_NODE_IMAGE) {
            if (link_or_image_depth > 0) --link_or_image_depth;
        } else if (type == CMARK_NODE_LINK) {
            if (link_or_image_depth > 0) --link_or_image_depth;
            if (captures.empty()) continue;
            MarkdownLinkCapture capture = std::move(captures.back());
            const bool usable = capture_usable.back();
            captures.pop_back();
            capture_usable.pop_back();
            const std::string label(utils::text::trim(capture.label));
            if (label.empty() || !usable) continue;
            std::optional<std::string> replacement;
            if (const auto href = build_workspace_link_href(capture.destination, *resolver);
                href && markdown_label_identifies_link_destination(label, capture.destination)) {
                replacement = "[" + label + "](" + *href + ")";
            } else if (const auto code = proposed_workspace_file_code(capture.destination, *resolver)) {
                replacement = "`" + *code + "`";
            }
            if (replacement) replacements.push_back({std::move(*replacement), capture.start, capture.end});
        }
    }

    if (replacements.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    for (const auto& replacement : replacements) {
        if (replacement.start < cursor) continue;
        out.append(text.substr(cursor, replacement.start - cursor));
        out += replacement.text;
        cursor = replacement.end;
    }
    out.append(text.substr(cursor));
    return out;
}

} // namespace tovalo::chat::presentation::content::files::inline_links
