/*
 * Turns shell text into a flat list of words and operators, and answers questions about them.
 * lex_shell makes one forward pass, jumping over here-document extents and comments, and hands
 * whatever is neither blank nor operator to read_word, which removes quoting and notes how the
 * word was written. The order of its checks matters, since a descriptor redirection would
 * otherwise be read as a word. The remaining functions work on finished lexemes or on plain text
 * and keep no state.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/lexing/shell_lexemes.hpp"

#include "chat/presentation/syntax/shell/embedded_ranges/lexing/scanning.hpp"
#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <array>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing {

namespace {

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The lexeme stores `op` as a view, so the characters must outlive it; the callers pass constants
// or results of shell_operator, which point into its static table.
ShellLexeme operator_lexeme(std::string_view op, std::size_t position, std::size_t length) {
    ShellLexeme lexeme;
    lexeme.kind = ShellLexeme::Kind::Operator;
    lexeme.op = op;
    lexeme.span = {position, position + length};
    return lexeme;
}

// Reads one word from `start`; returns it and where it ended.
ShellLexeme read_word(std::string_view text, std::size_t start, std::size_t& end) {
    std::string value;
    bool has_value = true;
    bool plain = true;
    std::optional<QuotedLiteral> last_quoted;
    std::size_t i = start;
    while (i < text.size()) {
        const char c = text[i];
        // "#" is not tested here, so "a#b" stays one word; a comment can start just where
        // lex_shell begins a new lexeme.
        if (is_blank_byte(c) || shell_operator(text.substr(i))) break;
        if (c == '\\') {
            plain = false;
            // A continuation adds nothing to the value, and the word carries on in the next line.
            if (const std::size_t skip = line_continuation_length(text, i)) {
                i += skip;
                continue;
            }
            if (i + 1 == text.size()) {
                value += c;
                ++i;
                continue;
            }
            // The whole UTF-8 character after the backslash is copied, so the scan does not resume
            // in the middle of a multi-byte one.
            std::size_t length = 0;
            utils::text::decode_utf8(text, i + 1, length);
            value.append(text.substr(i + 1, length));
            i += 1 + length;
            continue;
        }
        if (c == '\'' || c == '"') {
            plain = false;
            // Each quoted part replaces the one before, so after the loop this holds the last part
            // of the word.
            last_quoted = consume_quoted_literal(text, i, value, has_value);
            i = last_quoted->next;
            continue;
        }
        if (c == '$' || c == '`') {
            has_value = false;
            plain = false;
        }
        value += c;
        ++i;
    }
    end = i;
    ShellLexeme word;
    word.kind = ShellLexeme::Kind::Word;
    word.span = {start, i};
    // Tested on the raw text, so a name in quotes, as in "a"=b, does not make an assignment.
    word.is_assignment = is_assignment(text.substr(start, i - start));
    // With an expansion or an unclosed quote, the value, `plain` and both quoted fields keep their
    // empty defaults.
    if (has_value) {
        word.plain = plain && !value.empty();
        // The part must end where the word ends. For --x="ab" four bytes precede it, so the tail
        // has prefix length 4 and spans ab; "ab"cd has no tail.
        if (last_quoted && last_quoted->clean && last_quoted->next == i) {
            word.quoted_tail = QuotedTail{last_quoted->value_before, last_quoted->content};
            if (last_quoted->value_before == 0) word.quoted_content = last_quoted->content;
        }
        word.value = std::move(value);
    }
    return word;
}

} // namespace

std::vector<ShellLexeme> lex_shell(std::string_view text, std::span<const HereDocument> here_documents) {
    // Sorting a copy lets the caller pass the documents in any order and leaves its span
    // untouched.
    std::vector<HereDocument> documents(here_documents.begin(), here_documents.end());
    std::sort(documents.begin(), documents.end(),
              [](const HereDocument& a, const HereDocument& b) { return a.extent.start < b.extent.start; });
    std::vector<ShellLexeme> lexemes;
    std::size_t next_document = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (next_document < documents.size() && documents[next_document].extent.end <= i) ++next_document;
        // The loop above has dropped documents ending at or before `i`, so this jump always moves
        // forward.
        if (next_document < documents.size() && documents[next_document].extent.start <= i) {
            i = documents[next_document].extent.end;
            continue;
        }
        const char c = text[i];
        if (c == '\\') {
            // Between words a continuation leaves no lexeme, so the command goes on; any other
            // backslash falls through and starts a word.
            if (const std::size_t skip = line_continuation_length(text, i)) {
                i += skip;
                continue;
            }
        }
        if (c == '\t' || c == '\f' || c == '\r' || c == ' ') {
            ++i;
            continue;
        }
        if (c == '\n') {
            lexemes.push_back(operator_lexeme(kNewline, i, 1));
            ++i;
            continue;
        }
        if (c == '#') {
            const auto newline = text.find('\n', i);
            if (newline == std::string_view::npos) break;
            // Stops on the newline instead of past it, so a comment line still yields its newline
            // operator.
            i = newline;
            continue;
        }
        // Has to precede the word branch, which would take the digits as a word. "2>&1" gives one
        // lexeme over "2>&" with `redirect` ">&", and then the word "1".
        if (const auto length = numeric_descriptor_redirection_length(text.substr(i))) {
            auto lexeme = operator_lexeme(kFdRedirection, i, *length);
            // Needs no bound check: a length was returned, so an operator follows the digits,
            // which also makes the dereference below valid.
            std::size_t digits = 0;
            while (is_ascii_digit(text[i + digits])) ++digits;
            lexeme.redirect = *shell_operator(text.substr(i + digits));
            lexemes.push_back(std::move(lexeme));
            i += *length;
            continue;
        }
        if (const auto op = shell_operator(text.substr(i))) {
            lexemes.push_back(operator_lexeme(*op, i, op->size()));
            i += op->size();
            continue;
        }
        std::size_t end = i;
        lexemes.push_back(read_word(text, i, end));
        // Advances by at least one byte whatever `end` holds, so the loop terminates.
        i = std::max(i + 1, end);
    }
    return lexemes;
}

bool is_assignment(std::string_view text) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    if (!is_ascii_letter(text[0]) && text[0] != '_') return false;
    // Tests everything before the first "=", so "a+=b" is rejected because of its "+".
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(equals),
                       [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

bool is_control_prefix(std::string_view value) {
    constexpr std::array<std::string_view, 9> kPrefixes{"!", "if", "do", "then", "elif", "else", "time", "while", "until"};
    return std::find(kPrefixes.begin(), kPrefixes.end(), value) != kPrefixes.end();
}

bool is_env_executable(std::string_view value) {
    const auto separator = value.find_last_of("/\\");
    const std::string_view name = separator == std::string_view::npos ? value : value.substr(separator + 1);
    return platform::text::ascii_iequals(name, "env") || platform::text::ascii_iequals(name, "env.exe");
}

bool is_redirection(const ShellLexeme& lexeme) {
    // A quoted ">" arrives as a word and is therefore no redirection.
    if (lexeme.is_word()) return false;
    constexpr std::array<std::string_view, 10> kRedirections{"<", ">", ">>", "<<", ">&", "<&", "&>", "<<-", "<<<",
                                                             kFdRedirection};
    return std::find(kRedirections.begin(), kRedirections.end(), lexeme.op) != kRedirections.end();
}

const ShellLexeme* next_argument_word(std::span<const ShellLexeme> lexemes, std::size_t& cursor) {
    while (cursor < lexemes.size()) {
        const ShellLexeme& lexeme = lexemes[cursor++];
        if (lexeme.is_word()) return &lexeme;
        // For "> out file" this passes ">" and "out" and returns "file". The cursor may end one
        // past the size, which the loop condition tolerates. Operators such as "|" are stepped
        // over singly and do not stop the search.
        if (is_redirection(lexeme)) ++cursor;
    }
    return nullptr;
}

std::vector<std::size_t> utf16_offsets_by_byte(std::string_view text) {
    std::vector<std::size_t> table(text.size() + 1, 0);
    std::size_t units = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t length = 0;
        const auto cp = utils::text::decode_utf8(text, offset, length);
        table[offset] = units;
        // Characters above U+FFFF take a surrogate pair. For a two-byte character followed by a
        // four-byte emoji, entries 0, 2 and 6 hold 0, 1 and 3.
        units += cp && *cp > 0xFFFF ? 2 : 1;
        offset += length;
    }
    table[text.size()] = units;
    return table;
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing
