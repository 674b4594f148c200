// Where a string literal's own text lies in the source, which parts of it are
// interpolations and whether its escapes are to be left as written.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"

#include <tree_sitter/api.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::strings {

struct LiteralContent {
    // The content with every interpolation cut out, in order; no empty piece.
    std::vector<ByteSpan> pieces;
    // Everything between the opening and the closing delimiter.
    ByteSpan content;
    bool raw = false;

    bool operator==(const LiteralContent&) const = default;
};

// None unless the node is a string literal with a non-empty content.
// `language` is the embedded-code language name of the text (may be empty).
std::optional<LiteralContent> literal(TSNode node, std::string_view source, std::string_view language);

// Appends the byte ranges of the interpolations below `node`, in tree order,
// without descending into them.
void collect_interpolations(TSNode node, std::vector<ByteSpan>& out);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive::strings
