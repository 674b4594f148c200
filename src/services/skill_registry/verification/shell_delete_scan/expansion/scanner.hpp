// The word scanner behind the symbolic expansion: one pass over a raw word
// that understands quotes, escapes, substitutions, ${...}, tilde prefixes,
// glob characters and brace lists.
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/expansion/word_expansion.hpp"

#include <cstddef>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion::scanner {

struct ParseOptions {
    bool globbing = true;  // glob characters and brace lists are recognised
    bool tilde = true;  // a tilde prefix at position 0 is recognised
    bool in_double_quotes = false;  // the text is the inside of a double-quoted string
};

// Callers outside the expansion use depth 0 and the default options. Every
// result holds at most kMaxAlternatives alternatives.
ExpandedWord parse(std::string_view raw, std::size_t depth = 0, ParseOptions options = {});

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion::scanner
