/*
 * Splits the source text of a string literal node into prefix, delimiters and content, reading the
 * quoting from the text itself so that one routine serves many grammars. A node that is not a
 * quoted string is refused first, then the delimiters are measured, and last the embedded
 * expressions are collected and the content is cut around them. Positions are worked out within
 * the node's text and shifted by the node's start, so the results are byte offsets of the whole
 * source.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/strings.hpp"

#include "chat/presentation/syntax/shell/embedded_ranges/recursive/syntax_tree.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::strings {

namespace {

// Kinds are compared whole: a grammar that names its string node differently yields no literal
// until that name is listed here.
constexpr std::array<std::string_view, 20> kLiteralKinds{
    "string",
    "literal",
    "raw_string",
    "string_scalar",
    "string_literal",
    "template_string",
    "encapsed_string",
    "raw_string_literal",
    "line_string_literal",
    "double_quote_scalar",
    "single_quote_scalar",
    "string_double_quoted",
    "string_single_quoted",
    "quoted_attribute_value",
    "verbatim_string_literal",
    "multiline_string_literal",
    "multi_line_string_literal",
    "expandable_string_literal",
    "interpreted_string_literal",
    "raw_string_literal_expression",
};

// A node of a kind not listed here is searched for interpolations below it, and its own text stays
// in the pieces.
constexpr std::array<std::string_view, 6> kInterpolationKinds{
    "interpolation",         "string_interpolation",    "simple_interpolation",
    "template_substitution", "interpolated_expression", "interpolation_expression",
};

constexpr std::string_view kPrefixCharacters = "#@BFRUbfru";

bool one_of(std::string_view kind, std::span<const std::string_view> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A triple run in bash or ruby falls through to the last line, where only the single quote counts:
// 'a\n' is raw in bash and "a\n" is not.
bool is_raw(std::string_view language, std::string_view prefix, char quote, bool triple) {
    if (language == "powershell") return true;
    if (prefix.find_first_of("rR#@") != std::string_view::npos) return true;
    if (language == "go" && quote == '`') return true;
    const bool quote_raw_language = language == "bash" || language == "ruby";
    if (triple && !quote_raw_language) return language == "kotlin" || language == "java";
    return quote == '\'' && quote_raw_language;
}

} // namespace

void collect_interpolations(TSNode node, std::vector<ByteSpan>& out) {
    // Reversed children on a stack, so that nodes leave it in tree order.
    std::vector<TSNode> pending;
    const auto push_children = [&pending](TSNode parent) {
        auto children = syntax_tree::named_children(parent);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    };
    push_children(node);
    while (!pending.empty()) {
        const TSNode child = pending.back();
        pending.pop_back();
        // An interpolation is taken whole, so one nested inside it is covered by the outer range
        // and not reported again.
        if (one_of(syntax_tree::kind(child), kInterpolationKinds)) {
            out.push_back(syntax_tree::span(child));
        } else {
            push_children(child);
        }
    }
}

std::optional<LiteralContent> literal(TSNode node, std::string_view source, std::string_view language) {
    if (!one_of(syntax_tree::kind(node), kLiteralKinds)) return std::nullopt;
    const auto node_span = syntax_tree::span(node);
    const std::string_view text = syntax_tree::text(node, source);
    const auto quote_at = text.find_first_of("\"'`");
    if (quote_at == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = text.substr(0, quote_at);
    // Turns away plain values that merely contain a quote: say "hi" has the prefix "say ", whose
    // first letter is not a prefix character.
    if (prefix.find_first_not_of(kPrefixCharacters) != std::string_view::npos) return std::nullopt;
    const char quote = text[quote_at];
    const bool triple = text.substr(quote_at).starts_with(std::string(3, quote));
    const std::size_t run = triple ? 3 : 1;
    const auto hashes = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '#'));
    // For r#"abc"# the prefix is r# and the closing delimiter is "#, so the content runs from 3 to
    // 8 - 2 = 6.
    const std::string closing = std::string(run, quote) + std::string(hashes, '#');

    const std::size_t start = prefix.size() + run;
    std::size_t end = text.size();
    // The size test keeps the opening delimiter from counting as the closing one too; a literal
    // without its closing delimiter runs to the end of the node.
    if (text.ends_with(closing) && text.size() >= start + closing.size()) end -= closing.size();
    if (end <= start) return std::nullopt;

    LiteralContent out;
    out.content = {node_span.start + start, node_span.start + end};
    std::vector<ByteSpan> interpolations;
    collect_interpolations(node, interpolations);
    std::size_t cursor = out.content.start;
    for (const auto& interpolation : interpolations) {
        // In f"a{x}b" the content is [2, 7) and the interpolation [3, 6), which leaves the pieces
        // [2, 3) and [6, 7).
        if (interpolation.start > cursor) out.pieces.push_back({cursor, std::min(interpolation.start, out.content.end)});
        cursor = std::max(cursor, interpolation.end);
    }
    if (out.content.end > cursor) out.pieces.push_back({cursor, out.content.end});
    // An interpolation that reaches past the content puts the cursor beyond its end, and a later
    // one would then add an inverted piece.
    std::erase_if(out.pieces, [](const ByteSpan& piece) { return piece.end <= piece.start; });
    out.raw = is_raw(language, prefix, quote, triple);
    return out;
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::strings
