// Brace lists ({a,b}): their branches, and the words a shell makes of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {

struct BraceBranches {
    enum class Kind {
        NotList,  // no top-level comma, or an unclosed quote: plain text to the shell
        Branches,
        TooMany,  // more than kMaxAlternatives branches
    };
    Kind kind = Kind::NotList;
    std::vector<std::string> branches;  // Branches only: raw texts, quotes kept, possibly empty

    bool operator==(const BraceBranches&) const = default;
};

// `text` is the text between the braces of a brace group.
BraceBranches split_brace_branches(std::string_view text);

// Every brace list of the word expanded, in the order a shell produces the
// words. Absent beyond kMaxAlternatives words, for a list with too many
// branches, or for an unclosed quote or ${.
std::optional<std::vector<std::string>> ordered_brace_expansion_words(std::string_view raw);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
