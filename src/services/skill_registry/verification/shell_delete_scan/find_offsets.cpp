/*
 * Splits a shell text into commands, checks each for a recursive forced delete of a broad target,
 * then scans the text the command carries inside it: env split strings, literal scripts, and
 * substitutions in words and here-document bodies. find_offsets and scan_command call each other
 * with depth + 1, and past kMaxScanDepth the conservative check answers instead, which bounds the
 * recursion. Nested offsets count from the start of the inner text, so they are shifted by its
 * position before joining the outer list; an env split string adds just its own offset. Once
 * ScanDeadline has passed, the offsets found so far are returned.
 */
#include "services/skill_registry/verification/shell_delete_scan/find_offsets.hpp"

#include "services/skill_registry/verification/shell_delete_scan/analysis/broad_target.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/overflow.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/environment.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/operands.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/literal_script.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/commands.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/parenthesis.hpp"

#include <algorithm>
#include <optional>

namespace tovalo::services::skill_registry::verification::shell_delete_scan {
namespace {

using analysis::overflow::conservatively_contains_broad_recursive_delete;
using input::syntax::ShellWord;

// More openers than this in one word are judged as a whole by the conservative check too.
constexpr std::size_t kMaxWordSubstitutions = 32;

// Half-open and relative to the searched text, so end - start is the body's length. In $(ls) the
// body runs from 2 to 4, in a backquoted ls from 1 to 3.
struct SubstitutionRange {
    std::size_t start;  // first byte of the body
    std::size_t end;  // the closing ) or backquote
};

// The flag judges the text as a whole and can be set together with ranges, so a caller must use
// both.
struct WordSubstitutions {
    std::vector<SubstitutionRange> ranges;
    bool conservative_finding = false;
};

// Backquotes are not covered; the callers that want them test for them separately. On the last
// byte of the text the answer is false.
bool opens_substitution(std::string_view text, std::size_t pos, bool process_substitutions) {
    if (pos + 1 >= text.size() || text[pos + 1] != '(') return false;
    return text[pos] == '$' || (process_substitutions && (text[pos] == '<' || text[pos] == '>'));
}

// The body range of the substitution opening at `pos`, absent when unclosed.
std::optional<SubstitutionRange> substitution_at(std::string_view text, std::size_t pos) {
    if (text[pos] == '`') {
        const auto end = input::syntax::backtick_end(text, pos);
        if (!end) return std::nullopt;
        return SubstitutionRange{pos + 1, *end};
    }
    const auto end = input::syntax::shell_parenthesis_end(text, pos + 1, 0);
    if (!end) return std::nullopt;
    return SubstitutionRange{pos + 2, *end};
}

// Quotes mean nothing in an expanding here-document body; an unclosed
// substitution there hands the body to the conservative check.
WordSubstitutions heredoc_substitutions(std::string_view text) {
    WordSubstitutions found;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\\') {
            // Skipping two bytes keeps an escaped $( or backquote from opening anything. A final
            // backslash moves `pos` past the end, which the loop condition allows for.
            pos += 2;
        } else if (text[pos] == '`' || opens_substitution(text, pos, false)) {
            const auto range = substitution_at(text, pos);
            if (!range) {
                found.conservative_finding = conservatively_contains_broad_recursive_delete(text);
                break;
            }
            found.ranges.push_back(*range);
            pos = range->end + 1;
        } else {
            ++pos;
        }
    }
    return found;
}

// Ignores quotes and escapes, and leaves backquotes out of the count. Stopping at `limit` is
// enough for the caller, which passes 33 to tell more than 32 from exactly 32.
std::size_t count_openers_up_to(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos + 1 < text.size() && count < limit;) {
        if (opens_substitution(text, pos, true)) {
            ++count;
            pos += 2;
        } else {
            ++pos;
        }
    }
    return count;
}

// Follows the shell's quoting: single quotes hide everything, double quotes hide <( and >( but not
// $( or backquotes. Inside double quotes, <(a)$(b) gives a range for b alone.
WordSubstitutions shell_word_substitutions(std::string_view text) {
    WordSubstitutions found;
    if (count_openers_up_to(text, kMaxWordSubstitutions + 1) > kMaxWordSubstitutions) {
        found.conservative_finding = conservatively_contains_broad_recursive_delete(text);
    }
    enum class Quote { None, Single, Double };
    auto quote = Quote::None;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (quote == Quote::Single) {
            if (c == '\'') quote = Quote::None;
            ++pos;
            continue;
        }
        if (c == '\\') {
            pos += 2;
        } else if (quote == Quote::None && c == '$' && pos + 1 < text.size() && text[pos + 1] == '\'') {
            // This form needs its own search for the end, because a backslash can escape a quote
            // in it, unlike in plain single quotes.
            const auto close = input::syntax::ansi_c_quote_end(text, pos);
            if (!close) break;
            pos = *close + 1;
        } else if (c == '"') {
            quote = quote == Quote::None ? Quote::Double : Quote::None;
            ++pos;
        } else if (quote == Quote::None && c == '\'') {
            quote = Quote::Single;
            ++pos;
        } else if (c == '`' || opens_substitution(text, pos, quote == Quote::None)) {
            const auto range = substitution_at(text, pos);
            if (!range) break;
            found.ranges.push_back(*range);
            // Going on after the closing mark leaves substitutions nested in this body to the
            // recursive scan of the body.
            pos = range->end + 1;
        } else {
            ++pos;
        }
    }
    return found;
}

void add_shifted(std::vector<std::size_t>& offsets, std::size_t base, const std::vector<std::size_t>& nested) {
    for (const auto x : nested) offsets.push_back(base + x);
}

// Appends offsets relative to the text the words came from, unsorted and possibly repeated;
// find_offsets orders them afterwards.
void scan_command(const std::vector<ShellWord>& words, std::size_t depth, std::vector<std::size_t>& offsets) {
    const auto deletion = analysis::rm_command::operands::recursive_force_operands(words);
    // Gives one finding at the command's offset, however many of its operands are broad.
    if (deletion.command_offset &&
        std::any_of(deletion.operands.begin(), deletion.operands.end(), [](const ShellWord& operand) {
            return analysis::broad_target::word_is_broad_root_target(operand.text);
        })) {
        offsets.push_back(*deletion.command_offset);
    }

    using analysis::rm_command::environment::EnvSplitInvocation;
    if (const auto split = analysis::rm_command::environment::literal_env_split_invocation(words)) {
        // An unknown variable counts as a finding without any scan. Otherwise the inner offsets
        // are tested just for presence, and the split is reported once at its own offset.
        if (split->kind == EnvSplitInvocation::Kind::UnknownVariable || !find_offsets(split->text, depth + 1).empty()) {
            offsets.push_back(split->offset);
        }
    }

    for (const auto& script : input::literal_script::statically_literal_scripts(words)) {
        add_shifted(offsets, script.base, find_offsets(script.script, depth + 1));
    }

    for (const auto& word : words) {
        if (ScanDeadline::passed()) return;
        const std::string_view text = word.text;
        const auto found = word.heredoc_body ? heredoc_substitutions(text) : shell_word_substitutions(text);
        if (found.conservative_finding) offsets.push_back(word.offset);
        for (const auto& range : found.ranges) {
            // In echo $(rm -rf /) the word starts at 5 and the body at 2 within it, so a nested
            // finding at 0 is reported at 7.
            add_shifted(offsets, word.offset + range.start,
                        find_offsets(text.substr(range.start, range.end - range.start), depth + 1));
        }
    }
}

} // namespace

std::vector<std::size_t> find_offsets(std::string_view text, std::size_t depth) {
    if (depth > kMaxScanDepth) {
        // The result is a list holding the single offset 0, the start of this text, to which an
        // outer scan adds its base.
        if (conservatively_contains_broad_recursive_delete(text)) return {0};
        return {};
    }
    std::vector<std::size_t> offsets;
    for (const auto& command : input::syntax::shell_commands(text)) {
        if (ScanDeadline::passed()) break;
        scan_command(command, depth, offsets);
    }
    // The same place can be reached twice: in find . -exec echo $(rm -rf /) \; both the -exec
    // script and the word's own substitution report the rm.
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan
