/*
 * Works out which word of a simple command names the program, and what that word's text is as far
 * as it can be known without running anything. An index moves from the front over assignments and
 * grammar words in turn until neither advances it, and the word found there can then be resolved.
 * Resolution tries the plain literal first, and turns to brace lists and general expansion only
 * when that fails. A returned index can equal the number of words, so it has to be checked before
 * it is used.
 */
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/command_prefix.hpp"

#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/wrappers.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/brace_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/word_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/words.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::command_prefix {
namespace {

using expansion::BraceBranches;
using input::syntax::is_identifier_char;
using input::syntax::is_identifier_start;

// Past this many brace replacements a word is resolved without them.
constexpr std::size_t kMaxBraceReplacements = 257;

// The result has at least one part: "1..9..2" gives "1", "9" and "2", and a text without ".."
// comes back whole.
std::vector<std::string_view> split_at_dots(std::string_view body) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dots = body.find("..", start);
        if (dots == std::string_view::npos) break;
        parts.push_back(body.substr(start, dots - start));
        start = dots + 2;
    }
    parts.push_back(body.substr(start));
    return parts;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view without_sign(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return text;
}

bool is_sequence_integer(std::string_view text) {
    const auto digits = without_sign(text);
    // The empty check rejects a lone sign, for which all_of would be true.
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), is_ascii_digit);
}

bool is_sequence_letter(std::string_view text) {
    return text.size() == 1 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
}

// {a..c} and {1..9..2}: the first element as written. A zero step makes no sequence.
std::optional<std::string> sequence_start(std::string_view body) {
    const auto parts = split_at_dots(body);
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    // Both ends must be of the same sort: "a..c" and "1..9" are sequences, "a..9" is not.
    const bool integers = is_sequence_integer(parts[0]) && is_sequence_integer(parts[1]);
    const bool letters = is_sequence_letter(parts[0]) && is_sequence_letter(parts[1]);
    if (!integers && !letters) return std::nullopt;
    if (parts.size() == 3) {
        const auto step = without_sign(parts[2]);
        // A step that is empty, or only a sign, is accepted as if none had been given.
        if (!step.empty()) {
            if (!std::all_of(step.begin(), step.end(), is_ascii_digit)) return std::nullopt;
            // Any digit other than 0 makes the step non-zero, whatever its size.
            if (std::all_of(step.begin(), step.end(), [](char c) { return c == '0'; })) return std::nullopt;
        }
    }
    return std::string(parts[0]);
}

// Gives the text that would stand in the place of the braces in the first word they produce, or
// nothing when the body is neither a list nor a sequence.
std::optional<std::string> first_brace_word(std::string_view body) {
    auto split = expansion::split_brace_branches(body);
    switch (split.kind) {
    case BraceBranches::Kind::Branches:
        if (split.branches.empty()) return std::nullopt;
        return std::move(split.branches.front());
    case BraceBranches::Kind::TooMany: {
        // Only the first branch is wanted, so with too many of them the text up to the first comma
        // is taken.
        const auto comma = body.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        return std::string(body.substr(0, comma));
    }
    case BraceBranches::Kind::NotList:
        return sequence_start(body);
    }
    return std::nullopt;
}

// Replaced means the text changed and needs another pass; Completed means a whole pass found
// nothing to replace; Stopped means a quote or brace has no end, so the text cannot be relied on.
enum class PassResult { Replaced, Completed, Stopped };

// Replaces the first brace expression that has a first word.
PassResult replace_first_brace(std::string& copy) {
    std::size_t pos = 0;
    while (pos < copy.size()) {
        const char c = copy[pos];
        if (c == '\\') {
            // This may step past the end when the backslash is the last character; the loop
            // condition covers that.
            pos += 2;
        } else if (c == '"' || c == '\'') {
            const auto end = c == '"' ? input::syntax::double_quote_end(copy, pos, 0)
                                      : input::syntax::single_quote_end(copy, pos);
            if (!end) return PassResult::Stopped;
            pos = *end + 1;
        } else if (c == '{') {
            const auto end = input::syntax::shell_brace_end(copy, pos, 0);
            if (!end) return PassResult::Stopped;
            if (auto word = first_brace_word(std::string_view(copy).substr(pos + 1, *end - pos - 1))) {
                // `/bin/{rm,ls}` becomes `/bin/rm`. The next pass starts again from the front, so
                // a list that was nested in the first branch is found too: `{{a,b},c}` becomes
                // `{a,b}` and then `a`.
                copy.replace(pos, *end - pos + 1, *word);
                return PassResult::Replaced;
            }
            // Only the brace itself: a list nested inside still counts.
            ++pos;
        } else {
            ++pos;
        }
    }
    return PassResult::Completed;
}

} // namespace

std::optional<std::string> statically_resolved_word(std::string_view text) {
    if (auto literal = input::syntax::literal_shell_word(text)) return literal;
    // The executable word of a command is resolved by several checks in a
    // row; expanding a long word full of substitutions once is enough.
    struct LastExpansion {
        std::string text;
        std::optional<std::string> value;
    };
    // One remembered entry per thread, so no lock is needed.
    thread_local LastExpansion last;
    // An empty stored text means nothing is remembered yet, so an empty word is worked out anew.
    if (!last.text.empty() && last.text == text) return last.value;
    auto words = expansion::possible_literal_words(text);
    std::optional<std::string> value;
    // Several possible words, or none, leave the text unknown.
    if (words.size() == 1) value = std::move(words.front());
    // Text and value have to change together; a missing value is stored as well, so a word that
    // cannot be resolved is not expanded again either.
    last.text.assign(text);
    last.value = value;
    return value;
}

// The result is a view into `text` and lives no longer than it does.
std::string_view command_basename(std::string_view text) {
    const auto slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool is_assignment(std::string_view text) {
    if (text.empty() || !is_identifier_start(text.front())) return false;
    std::size_t pos = 1;
    while (pos < text.size() && is_identifier_char(text[pos])) ++pos;
    if (pos < text.size() && text[pos] == '[') {
        // The subscript ends at the first ']', and what is inside is not examined.
        const auto close = text.find(']', pos + 1);
        if (close == std::string_view::npos) return false;
        pos = close + 1;
    }
    if (pos < text.size() && text[pos] == '+') ++pos;
    // `A+=1` passes since the '+' was stepped over; `A+b=1` fails here because a 'b' stands where
    // the '=' must be.
    return pos < text.size() && text[pos] == '=';
}

std::size_t skip_shell_assignments(Words words, std::size_t start) {
    while (start < words.size() && !words[start].redirection && is_assignment(words[start].text)) ++start;
    return start;
}

std::size_t skip_environment_assignments(Words words, std::size_t start) {
    while (start < words.size() && !words[start].redirection) {
        // env receives its arguments with the quotes already removed, so `"A=1"` is an assignment
        // to env although the shell would take it for a command name.
        const auto value = statically_resolved_word(words[start].text);
        if (!value || !is_assignment(*value)) break;
        ++start;
    }
    return start;
}

std::optional<std::size_t> skip_grammar_prefix(Words words, std::size_t index) {
    if (index >= words.size() || words[index].redirection) return std::nullopt;
    const std::string_view word = words[index].text;
    static constexpr std::array<std::string_view, 9> kSimple{"!", "{", "if", "do", "elif", "then", "else", "while",
                                                             "until"};
    if (std::find(kSimple.begin(), kSimple.end(), word) != kSimple.end()) return index + 1;
    // `time` is the one grammar word here with options, so they are skipped through the wrapper
    // tables.
    if (word == "time") return wrappers::skip_wrapper_options(words, index + 1, wrappers::time_option_tables());
    const bool brace_follows =
        index + 2 < words.size() && !words[index + 2].redirection && words[index + 2].text == "{";
    // In `coproc NAME {` the name and the brace are passed as well; otherwise the command starts
    // right after `coproc`.
    if (word == "coproc") return brace_follows ? index + 3 : index + 1;
    // The limit keeps the index in range when `function` is the last word.
    if (word == "function") return brace_follows ? index + 3 : std::min(index + 2, words.size());
    return std::nullopt;
}

// For `A=1 if ! B=2 rm` the index goes to 1 past the assignment, to 2 past `if`, to 3 past `!` and
// to 4 past `B=2`, where `rm` stands.
std::size_t skip_command_prefix(Words words) {
    auto index = skip_shell_assignments(words, 0);
    while (const auto next = skip_grammar_prefix(words, index)) index = skip_shell_assignments(words, *next);
    return index;
}

std::optional<std::string> executable_at(Words words, std::size_t index) {
    if (index >= words.size()) return std::nullopt;
    const std::string_view raw = words[index].text;
    if (auto literal = input::syntax::literal_shell_word(raw)) return literal;
    std::string copy(raw);
    auto result = PassResult::Replaced;
    // Each pass rescans the text from the start, so the limit bounds the work on a word with a
    // great many braces.
    for (std::size_t replacements = 0; replacements < kMaxBraceReplacements && result == PassResult::Replaced;) {
        result = replace_first_brace(copy);
        if (result == PassResult::Replaced) ++replacements;
    }
    // At the limit the result is still Replaced, and after an unclosed quote or brace it is
    // Stopped; both fall through to the raw word, as does a copy that does not resolve.
    if (result == PassResult::Completed && copy != raw) {
        if (auto value = statically_resolved_word(copy)) return value;
    }
    return statically_resolved_word(raw);
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::command_prefix
