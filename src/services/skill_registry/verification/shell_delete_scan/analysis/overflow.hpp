// The lexical fallback of the delete scan for text the detailed analysis
// does not follow (too deep, too many substitutions, unclosed substitutions):
// any `rm` word followed, before the next command boundary, by recursive and
// force options and a broad operand.
#pragma once

#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::overflow {

struct ConservativeLexeme {
    enum class Kind { Word, Separator };
    Kind kind = Kind::Word;
    std::string text;  // Word only

    bool operator==(const ConservativeLexeme&) const = default;
};

bool conservatively_contains_broad_recursive_delete(std::string_view text);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::overflow
