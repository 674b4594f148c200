/*
 * Turns a raw shell word into the alternatives it may expand to, each a sequence of literal, home,
 * glob and dynamic pieces. The scanner tries one recogniser after another at the current position;
 * the first that accepts consumes its text and extends the alternatives built so far. Quoted text,
 * brace branches, ${...} operands and command substitutions lead back into parse with a greater
 * depth, which bounds the recursion. Text that cannot be read sets a lasting uncertain flag, and a
 * word so marked is judged again by the home markers in its raw text.
 */
#include "services/skill_registry/verification/shell_delete_scan/expansion/scanner.hpp"

#include "services/skill_registry/verification/shell_delete_scan/expansion/brace_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/parameter_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/quoted_text.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/parenthesis.hpp"
#include "utils/text/unicode.hpp"

#include <iterator>
#include <optional>
#include <utility>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion::scanner {
namespace {

namespace syntax = input::syntax;

// Byte length of the UTF-8 character at `pos` (1 for an invalid byte).
std::size_t character_length(std::string_view text, std::size_t pos) {
    std::size_t length = 1;
    (void)utils::text::decode_utf8(text, pos, length);
    return length;
}

// `pos` must not exceed the size of `text`, since substr throws beyond it.
bool starts_with_at(std::string_view text, std::size_t pos, std::string_view prefix) {
    return text.substr(pos).starts_with(prefix);
}

// Each take_ method either consumes its text and returns true, or returns false and leaves `pos_`
// where it was. A method that meets an unclosed construct may set `uncertain_` before it returns
// false, and the opener is then read by a later method, at the latest as an ordinary character.
// The scanner holds a view, so the raw text must outlive it.
class Scanner {
public:
    Scanner(std::string_view raw, std::size_t depth, ParseOptions options)
        : raw_(raw), depth_(depth), options_(options), brace_ends_(raw, depth + 1) {}

    ExpandedWord run() {
        // The order of the attempts matters. `$HOME` must be tried before general variables, which
        // would take it as a dynamic value, and ordinary characters come last because they accept
        // anything.
        while (pos_ < raw_.size()) {
            if (take_ansi_c_quote() || take_locale_quote() || take_backquote() || take_backslash() ||
                take_quote() || take_home_variable() || take_parameter() || take_command_substitution() ||
                take_variable() || take_tilde() || take_glob()) {
                continue;
            }
            take_ordinary_character();
        }
        // When part of the word could not be read, the alternatives may have missed the home
        // directory. If the raw text holds an active marker, a single possible home replaces them
        // all; otherwise they are returned with the uncertain flag.
        if (uncertain_ && raw_has_active_home_marker(raw_)) return {{{Piece::possible_home()}}, true};
        return {std::move(alternatives_), uncertain_};
    }

private:
    // Yields a NUL past the end, so lookahead such as `at(pos_ + 1)` needs no bounds check.
    // current() has no such guard and needs `pos_` inside the word.
    char at(std::size_t pos) const { return pos < raw_.size() ? raw_[pos] : '\0'; }
    char current() const { return raw_[pos_]; }

    void append(const Piece& piece) { append_piece(alternatives_, piece); }

    // Joins each alternative so far with each one on the right, so the count multiplies: two
    // prefixes and three new values make six. Use append for a single piece.
    void combine_with(std::vector<Alternative> right, bool right_uncertain) {
        auto combined = combine_alternatives(std::move(alternatives_), std::move(right));
        alternatives_ = std::move(combined.alternatives);
        uncertain_ = uncertain_ || right_uncertain || combined.uncertain;
    }

    bool take_ansi_c_quote() {
        if (options_.in_double_quotes || current() != '$' || at(pos_ + 1) != '\'') return false;
        if (const auto close = syntax::ansi_c_quote_end(raw_, pos_)) {
            if (auto decoded = decode_ansi_c_body(raw_.substr(pos_ + 2, *close - pos_ - 2))) {
                append(Piece::literal(std::move(*decoded)));
                pos_ = *close + 1;
                return true;
            }
        }
        // Reached for an unclosed quote or an escape that cannot be decoded. The `$` then becomes
        // an ordinary character and take_quote gets its turn at the quote.
        uncertain_ = true;
        return false;
    }

    bool take_locale_quote() {
        if (options_.in_double_quotes || current() != '$' || at(pos_ + 1) != '"') return false;
        // The `$` of `$"..."` is dropped and the rest is read like a plain double-quoted string.
        // The quote sits one byte after the `$`, its content two bytes after.
        return consume_nested_quote(pos_ + 2, pos_ + 1);
    }

    bool take_backquote() {
        if (current() != '`') return false;
        const auto close = syntax::backtick_end(raw_, pos_);
        if (!close) {
            uncertain_ = true;
            return false;
        }
        append(command_substitution_piece(raw_.substr(pos_ + 1, *close - pos_ - 1), depth_ + 1));
        pos_ = *close + 1;
        return true;
    }

    bool take_backslash() {
        if (current() != '\\') return false;
        if (pos_ + 1 >= raw_.size()) {
            uncertain_ = true;
            return false;
        }
        const char next = raw_[pos_ + 1];
        // A backslash before a newline continues the line, inside double quotes as well as
        // outside, so neither byte reaches the result.
        if (next == '\n') {
            pos_ += 2;
            return true;
        }
        // The escaped character may take several bytes; measuring it keeps them together in one
        // step.
        const std::size_t length = character_length(raw_, pos_ + 1);
        if (!options_.in_double_quotes || next == '"' || next == '$' || next == '\\' || next == '`') {
            append(Piece::literal(std::string(raw_.substr(pos_ + 1, length))));
        } else {
            // Inside double quotes other escapes keep their backslash.
            append(Piece::literal(std::string(raw_.substr(pos_, length + 1))));
        }
        pos_ += 1 + length;
        return true;
    }

    bool take_quote() {
        // Within double quotes a single quote is an ordinary character and opens nothing.
        if (options_.in_double_quotes) return false;
        if (current() == '"') return consume_nested_quote(pos_ + 1, pos_);
        if (current() != '\'') return false;
        const auto close = syntax::single_quote_end(raw_, pos_);
        if (!close) {
            uncertain_ = true;
            return false;
        }
        // Nothing expands between single quotes, so the content is one literal, whatever `$` or
        // `~` it holds.
        append(Piece::literal(std::string(raw_.substr(pos_ + 1, *close - pos_ - 1))));
        pos_ = *close + 1;
        return true;
    }

    bool take_home_variable() {
        if (current() != '$') return false;
        for (const std::string_view name : {std::string_view("$CODEX_HOME"), std::string_view("$HOME")}) {
            // The name must end here: `$HOMEPATH` is a different variable and is left to
            // take_variable. This check also runs inside double quotes, where variables still
            // expand.
            if (starts_with_at(raw_, pos_, name) && !syntax::is_identifier_char(at(pos_ + name.size()))) {
                append(Piece::home());
                pos_ += name.size();
                return true;
            }
        }
        return false;
    }

    bool take_parameter() {
        if (current() != '$' || at(pos_ + 1) != '{') return false;
        const auto close = syntax::shell_parameter_end(raw_, pos_, depth_ + 1);
        if (!close) {
            uncertain_ = true;
            return false;
        }
        auto parameter = parse_parameter_alternatives(raw_.substr(pos_ + 2, *close - pos_ - 2), depth_ + 1);
        // The parameter may bring one alternative more than kMaxAlternatives. The combination then
        // replaces everything with a single possible home and sets the uncertain flag, which
        // restores the limit.
        combine_with(std::move(parameter.alternatives), parameter.uncertain);
        pos_ = *close + 1;
        return true;
    }

    bool take_command_substitution() {
        if (current() != '$' || at(pos_ + 1) != '(') return false;
        const auto close = syntax::shell_parenthesis_end(raw_, pos_ + 1, depth_ + 1);
        if (!close) {
            uncertain_ = true;
            return false;
        }
        // The script is the text between the parentheses, hence the start two bytes after the `$`.
        append(command_substitution_piece(raw_.substr(pos_ + 2, *close - pos_ - 2), depth_ + 1));
        pos_ = *close + 1;
        return true;
    }

    bool take_variable() {
        if (current() != '$' || !syntax::is_identifier_start(at(pos_ + 1))) return false;
        pos_ += 2;
        while (syntax::is_identifier_char(at(pos_))) ++pos_;
        append(Piece::dynamic());
        return true;
    }

    bool take_tilde() {
        if (pos_ != 0 || !options_.tilde || current() != '~') return false;
        append(Piece::home());
        // A tilde prefix runs to the first slash, so `~/x` and `~name/x` both become home followed
        // by `/x`. Without a slash the whole word is the prefix.
        const auto slash = raw_.find('/', 1);
        pos_ = slash == std::string_view::npos ? raw_.size() : slash;
        return true;
    }

    bool take_glob() {
        // Off for the content of double quotes, where glob characters and braces are plain text.
        // Brace lists depend on this switch too, as they are reached from the end of this method.
        if (!options_.globbing) return false;
        const char c = current();
        // An extended pattern such as `@(a|b)` is consumed up to its closing parenthesis as one
        // glob piece. It has to be tested before the single `*` and `?` below, which would take
        // just the first character.
        if ((c == '!' || c == '*' || c == '+' || c == '?' || c == '@') && at(pos_ + 1) == '(') {
            const auto close = syntax::shell_parenthesis_end(raw_, pos_ + 1, depth_ + 1);
            if (!close) {
                uncertain_ = true;
                return take_ordinary_character();
            }
            append(Piece::glob());
            pos_ = *close + 1;
            return true;
        }
        if (c == '*' || c == '?') {
            append(Piece::glob());
            ++pos_;
            return true;
        }
        if (c == '[') {
            append(Piece::glob());
            const auto close = raw_.find(']', pos_ + 1);
            pos_ = close == std::string_view::npos ? raw_.size() : close + 1;
            return true;
        }
        if (c == '{') return take_brace_list();
        return false;
    }

    bool take_brace_list() {
        const auto close = brace_ends_.end_of(pos_);
        if (!close) return false;
        auto split = split_brace_branches(raw_.substr(pos_ + 1, *close - pos_ - 1));
        // Just the `{` then becomes a literal and scanning goes on inside the group, so `{$HOME}`
        // still yields a home piece between two literal braces.
        if (split.kind == BraceBranches::Kind::NotList) return false;
        if (split.kind == BraceBranches::Kind::TooMany) return give_up_on_brace_list(*close);

        // A branch may start with a tilde prefix only if the list itself starts the word: `{~,x}`
        // can name home, `a{~,x}` cannot.
        const ParseOptions branch_options{true, pos_ == 0 && options_.tilde, false};
        std::vector<Alternative> collected;
        bool branches_uncertain = false;
        // Branches are choices, so their alternatives are collected side by side and joined to the
        // prefix once. For `a{b,c}d` the collection is `b` and `c`, the join gives `ab` and `ac`,
        // and the later `d` extends both.
        for (const auto& branch : split.branches) {
            auto expanded = parse(branch, depth_ + 1, branch_options);
            if (collected.size() + expanded.alternatives.size() > kMaxAlternatives) {
                return give_up_on_brace_list(*close);
            }
            branches_uncertain = branches_uncertain || expanded.uncertain;
            std::move(expanded.alternatives.begin(), expanded.alternatives.end(), std::back_inserter(collected));
        }
        combine_with(std::move(collected), branches_uncertain);
        pos_ = *close + 1;
        return true;
    }

    // Stands in for the whole list with one possible home piece. Returning true with `pos_` past
    // the list lets the scan continue after it.
    bool give_up_on_brace_list(std::size_t close) {
        append(Piece::possible_home());
        uncertain_ = true;
        pos_ = close + 1;
        return true;
    }

    bool take_ordinary_character() {
        const std::size_t length = character_length(raw_, pos_);
        // Literals are added one character at a time; append_piece merges neighbours, so a plain
        // run still ends up as one piece.
        append(Piece::literal(std::string(raw_.substr(pos_, length))));
        pos_ += length;
        return true;
    }

    // `content_start` follows the opening double quote at `quote`.
    bool consume_nested_quote(std::size_t content_start, std::size_t quote) {
        const auto close = syntax::double_quote_end(raw_, quote, depth_ + 1);
        if (!close) {
            uncertain_ = true;
            return false;
        }
        // The options turn off globs and tildes and mark the text as quoted. Variables and
        // substitutions in it are still expanded, so the content may bring several alternatives
        // and is combined, not appended.
        auto content = parse(raw_.substr(content_start, *close - content_start), depth_ + 1, {false, false, true});
        combine_with(std::move(content.alternatives), content.uncertain);
        pos_ = *close + 1;
        return true;
    }

    // Starts with one empty alternative because pieces are added to existing alternatives; an
    // empty vector would stay empty. An empty word therefore gives one empty alternative.
    std::vector<Alternative> alternatives_{Alternative{}};
    std::string_view raw_;
    std::size_t depth_;
    std::size_t pos_ = 0;
    ParseOptions options_;
    // A run of unclosed braces would otherwise cost a scan to the end of the word for each.
    syntax::BraceEnds brace_ends_;
    // Set but not cleared during a scan, so one unreadable part marks the whole word.
    bool uncertain_ = false;
};

} // namespace

ExpandedWord parse(std::string_view raw, std::size_t depth, ParseOptions options) {
    if (depth > kMaxExpansionDepth) {
        // Past the depth limit the text is not scanned. The home markers in it decide between a
        // possible home and a dynamic piece, and the result is uncertain either way.
        return {{{raw_has_active_home_marker(raw) ? Piece::possible_home() : Piece::dynamic()}}, true};
    }
    // One memo for the word and the slices of it that nested parses read: each
    // opener's nested text is then scanned once, not once per opener before it.
    std::optional<syntax::NestedEndMemo> memo;
    // The memo is local to this call, so it has to be created before the scanner and stay in scope
    // until run returns.
    if (!syntax::NestedEndMemo::covering(raw)) memo.emplace(raw);
    return Scanner(raw, depth, options).run();
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion::scanner
