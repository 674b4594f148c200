// Lexical scanners of the delete scan's shell reader. They find where a quoted
// string, a backquoted command, a ${...} expansion, a brace group or a word
// ends, working on the bytes of UTF-8 text. Every byte they stop at is ASCII,
// so every index they return lies on a character boundary.
//
// An absent result means no end was found; callers treat it as an unclosed
// construct. The nesting scanners take a depth (callers start at 0) and give
// up past kMaxSyntaxDepth, which bounds their recursion on hostile input.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {

inline constexpr std::size_t kMaxSyntaxDepth = 256;

// One word of a scanned command, raw as written (quotes, escapes and
// expansions kept). Ordinary words have both flags clear; a redirection target
// has `redirection`; a here-document body has both.
struct ShellWord {
    std::string text;
    std::size_t offset = 0;  // byte offset of the word (or body) in the scanned script
    bool redirection = false;
    bool heredoc_body = false;  // body of a here-document whose delimiter was unquoted

    bool operator==(const ShellWord&) const = default;
};

// Ordinary words in source order, then redirection targets in source order.
using ShellCommand = std::vector<ShellWord>;

// space, tab, CR, LF, & ( ) ; < > |
bool is_shell_metacharacter(char c);
// The end of the text or a metacharacter.
bool is_shell_boundary(std::string_view text, std::size_t pos);
bool is_identifier_start(char c);
bool is_identifier_char(char c);
bool is_shell_identifier(std::string_view text);

// The next single quote after `open` (no escapes inside single quotes).
std::optional<std::size_t> single_quote_end(std::string_view text, std::size_t open);
// The quote closing a $'...' string whose `$` is at `dollar`; a backslash skips
// the byte after it.
std::optional<std::size_t> ansi_c_quote_end(std::string_view text, std::size_t dollar);

std::optional<std::size_t> backtick_end(std::string_view text, std::size_t open);
std::optional<std::size_t> double_quote_end(std::string_view text, std::size_t open, std::size_t depth);
// `dollar` is the index of the `$` of "${"; the result is the closing `}`.
std::optional<std::size_t> shell_parameter_end(std::string_view text, std::size_t dollar, std::size_t depth);
std::optional<std::size_t> shell_brace_end(std::string_view text, std::size_t open, std::size_t depth);
// shell_brace_end of the brace at `open` and of every brace its scan passes
// over, from one pass: a run of unclosed braces costs one scan, not one each.
using BraceEndSink = std::function<void(std::size_t brace, std::optional<std::size_t> end)>;
void shell_brace_ends(std::string_view text, std::size_t open, std::size_t depth, const BraceEndSink& on_end);

// shell_brace_end over one text for scanners that try brace after brace:
// each brace's end is remembered from the first scan that passed over it.
class BraceEnds {
public:
    BraceEnds(std::string_view text, std::size_t depth) : text_(text), depth_(depth) {}
    std::optional<std::size_t> end_of(std::size_t open);

private:
    std::string_view text_;
    std::size_t depth_;
    std::unordered_map<std::size_t, std::optional<std::size_t>> ends_;
};
// The position just past `keyword` when it stands at `pos` followed by a boundary.
std::optional<std::size_t> shell_keyword_end(std::string_view text, std::size_t pos, std::string_view keyword);
// The exclusive end of the word starting at `start`; `start` itself at a word
// delimiter or past the end. An unclosed construct runs to the end of the text.
// `depth` is that of the scan the word lies in (0 outside any), so that a word
// inside a group cannot restart the nesting count.
std::size_t shell_word_end(std::string_view text, std::size_t start, std::size_t depth = 0);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
