// The lexical view of a shell command text: words and operators with byte
// positions, the here-documents, and the predicates the range finder asks of
// words. An approximation of POSIX shell and bash for display only: nothing
// is expanded, nothing fails, any text lexes to something.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing {

inline constexpr std::string_view kNewline = "\n";
inline constexpr std::string_view kFdRedirection = "fd-redirection";

struct QuotedTail {
    std::size_t prefix_length = 0;  // bytes of the value before the quoted part
    ByteSpan content;               // between its quotes

    bool operator==(const QuotedTail&) const = default;
};

struct ShellLexeme {
    enum class Kind : std::uint8_t { Operator, Word };
    Kind kind = Kind::Word;
    // Operators: the operator text, "\n", or "fd-redirection" (then `redirect`
    // is its operator part, after the digits).
    std::string_view op;
    std::string_view redirect;
    // The raw text's bytes (an operator's from its first character).
    ByteSpan span;
    // Words: quoting removed; none with an expansion or an unclosed quote.
    std::optional<std::string> value;
    bool plain = false;  // non-empty, no quote, backslash, expansion or continuation
    std::optional<ByteSpan> quoted_content;  // the whole word is one clean quoted part
    std::optional<QuotedTail> quoted_tail;   // the word ends with one
    bool is_assignment = false;

    bool is_word() const { return kind == Kind::Word; }
    bool is_operator(std::string_view text) const { return kind == Kind::Operator && op == text; }
    std::size_t position() const { return span.start; }

    bool operator==(const ShellLexeme&) const = default;
};

struct HereDocument {
    ByteSpan body;
    ByteSpan extent;  // body and terminator line, skipped by the lexer
    std::size_t operator_position = 0;
    bool terminated = false;
    bool quoted = false;    // a quote or backslash in the delimiter word
    bool verbatim = false;  // no tab stripping needed
    bool literal = false;   // quoted and verbatim: the command gets the body unchanged

    bool operator==(const HereDocument&) const = default;
};

// The lexemes of `text` in order; here-document extents are skipped.
std::vector<ShellLexeme> lex_shell(std::string_view text, std::span<const HereDocument> here_documents);

// "=" after a non-empty name of ASCII letters, digits and "_" that does not
// start with a digit.
bool is_assignment(std::string_view text);
// "!", "if", "do", "then", "elif", "else", "time", "while", "until".
bool is_control_prefix(std::string_view value);
// The last path component is env or env.exe, in any ASCII case.
bool is_env_executable(std::string_view value);
// "<", ">", ">>", "<<", ">&", "<&", "&>", "<<-", "<<<" or "fd-redirection".
bool is_redirection(const ShellLexeme& lexeme);

// The next word from `cursor` (advanced past it); a redirection operator and
// its target are passed over. None at the end.
const ShellLexeme* next_argument_word(std::span<const ShellLexeme> lexemes, std::size_t& cursor);

// One entry per byte plus one: at the first byte of each character its UTF-16
// offset, at continuation bytes 0, and last the text's UTF-16 length. Invalid
// bytes count as the text the client receives shows them: each maximal invalid
// subpart is one U+FFFD, one code unit.
std::vector<std::size_t> utf16_offsets_by_byte(std::string_view text);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing
