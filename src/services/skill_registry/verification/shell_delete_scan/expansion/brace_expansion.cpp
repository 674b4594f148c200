/*
 * Splits the inside of a brace group at its top-level commas and turns a word into the words its
 * brace lists stand for. The word expansion keeps a stack of unfinished words: it pops one, finds
 * the first list in it, and pushes back one word per branch until no list is left. The search for
 * a list and the word scanner both rely on the same splitter, so they agree on what counts as a
 * list. Passing kMaxAlternatives ends the work with a distinct result, not a shortened list.
 */
#include "services/skill_registry/verification/shell_delete_scan/expansion/brace_expansion.hpp"

#include "services/skill_registry/verification/shell_delete_scan/expansion/word_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <algorithm>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {
namespace {

namespace syntax = input::syntax;

BraceBranches not_list() { return {BraceBranches::Kind::NotList, {}}; }
BraceBranches too_many() { return {BraceBranches::Kind::TooMany, {}}; }

// `open` and `close` are the indexes of the two braces in the searched word: for `x{a,b}y` they
// are 1 and 5, with branches `a` and `b`.
struct BraceList {
    std::size_t open;
    std::size_t close;
    std::vector<std::string> branches;
};

// A word without a list is not a failure: `failed` stays false and `list` is absent.
struct BraceListSearch {
    bool failed = false;  // an unclosed quote or ${, or too many branches
    std::optional<BraceList> list;
};

// The first brace list of the word, skipping quoted text and ${...}. Lists
// inside backquotes and $(...) are found too, as the shell expands them
// before it runs the substitution.
BraceListSearch first_brace_list(std::string_view word) {
    // A run of unclosed braces would otherwise cost a scan to the end of the word for each.
    syntax::BraceEnds brace_ends(word, 0);
    std::size_t pos = 0;
    while (pos < word.size()) {
        const char c = word[pos];
        std::optional<std::size_t> skipped_to;
        if (c == '"') {
            skipped_to = syntax::double_quote_end(word, pos, 0);
            if (!skipped_to) return {true, {}};
        } else if (c == '\'') {
            skipped_to = syntax::single_quote_end(word, pos);
            if (!skipped_to) return {true, {}};
        } else if (c == '\\') {
            // The escaped byte is stepped over unseen, so `\{` opens nothing. After a trailing
            // backslash `pos` ends one past the size, which the loop condition accepts.
            pos += 2;
            continue;
        } else if (c == '$' && pos + 1 < word.size() && word[pos + 1] == '{') {
            // Jumping from the `$` to the closing brace keeps the `{` of `${` from being read as
            // the start of a list.
            skipped_to = syntax::shell_parameter_end(word, pos, 0);
            if (!skipped_to) return {true, {}};
        } else if (c == '{') {
            if (const auto close = brace_ends.end_of(pos)) {
                auto split = split_brace_branches(word.substr(pos + 1, *close - pos - 1));
                if (split.kind == BraceBranches::Kind::TooMany) return {true, {}};
                if (split.kind == BraceBranches::Kind::Branches) {
                    return {false, BraceList{pos, *close, std::move(split.branches)}};
                }
                // A closed group that is not a list, such as `{a}`, is stepped over as a whole.
                skipped_to = close;
            }
        }
        // A `{` without an end leaves `skipped_to` empty, so it counts as one ordinary character.
        pos = skipped_to ? *skipped_to + 1 : pos + 1;
    }
    return {};
}

} // namespace

// One pass cuts a branch at each comma outside quotes and inner braces: `a,{b,c},d` gives `a`,
// `{b,c}` and `d`. The inner list stays raw text for the caller to expand. A lone `,` gives two
// empty branches.
BraceBranches split_brace_branches(std::string_view text) {
    if (text.empty()) return not_list();
    BraceBranches result{BraceBranches::Kind::Branches, {}};
    std::size_t nesting = 0;
    std::size_t branch_start = 0;
    bool has_comma = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '"' || c == '\'') {
            const auto close = c == '"' ? syntax::double_quote_end(text, pos, 0) : syntax::single_quote_end(text, pos);
            if (!close) return not_list();
            pos = *close + 1;
            continue;
        }
        if (c == '\\') {
            pos += 2;
            continue;
        }
        if (c == '{') {
            ++nesting;
        } else if (c == '}') {
            // A stray closing brace must not take the unsigned counter below zero, where it would
            // wrap and hide later commas.
            if (nesting > 0) --nesting;
        } else if (c == ',' && nesting == 0) {
            if (result.branches.size() == kMaxAlternatives) return too_many();
            result.branches.emplace_back(text.substr(branch_start, pos - branch_start));
            branch_start = pos + 1;
            has_comma = true;
        }
        ++pos;
    }
    if (!has_comma) return not_list();
    // The last branch has no comma after it, so it needs its own limit check before it is added.
    if (result.branches.size() == kMaxAlternatives) return too_many();
    result.branches.emplace_back(text.substr(std::min(branch_start, text.size())));
    return result;
}

std::optional<std::vector<std::string>> ordered_brace_expansion_words(std::string_view raw) {
    std::vector<std::string> pending{std::string(raw)};
    std::vector<std::string> output;
    while (!pending.empty()) {
        // The word is moved out of the stack because `prefix` and `suffix` below are views into
        // it, and pushing to `pending` may reallocate the vector.
        std::string word = std::move(pending.back());
        pending.pop_back();
        auto search = first_brace_list(word);
        if (search.failed) return std::nullopt;
        if (!search.list) {
            output.push_back(std::move(word));
            continue;
        }
        const auto& list = *search.list;
        // The popped word is no longer counted, since its branches replace it. A list has at least
        // two branches, so each replacement raises the total and this limit also ends the loop.
        // For `{a,b}{c,d}` the totals are 2, then 1 + 0 + 2 = 3, then 0 + 2 + 2 = 4, and the
        // output is `ac`, `ad`, `bc`, `bd`.
        if (pending.size() + output.size() + list.branches.size() > kMaxAlternatives) return std::nullopt;
        const std::string_view prefix = std::string_view(word).substr(0, list.open);
        const std::string_view suffix = std::string_view(word).substr(list.close + 1);
        // Pushed last to first so that the first branch is expanded first.
        for (auto branch = list.branches.rbegin(); branch != list.branches.rend(); ++branch) {
            std::string expanded;
            expanded.reserve(prefix.size() + branch->size() + suffix.size());
            expanded.append(prefix).append(*branch).append(suffix);
            pending.push_back(std::move(expanded));
        }
    }
    return output;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
