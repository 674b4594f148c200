/*
 * Finds the here-documents of a shell command first and lexes the whole text afterwards, because
 * the lexer has to be told which bytes are bodies. The constructor goes through the text one
 * logical line at a time, collects the here-document operators of that line, places their bodies
 * one after another behind it and resumes after the last body. This order leaves the
 * here-documents sorted by operator position, which here_document_at relies on for its binary
 * search. The offsets recorded here are bytes of the whole text.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/scan.hpp"

#include "chat/presentation/syntax/shell/embedded_ranges/lexing/scanning.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges {

namespace {

// An operator whose delimiter has been read but whose body is not yet located. The position is an
// offset in the whole text, not in the line.
struct PendingHereDocument {
    std::string delimiter;
    std::size_t operator_position = 0;
    bool strip_tabs = false;
    bool quoted = false;
};

// A "#" opens a comment only at the start of a word: "a #b" has one, "a#b" does not.
bool starts_comment_after(char previous) {
    constexpr std::string_view kBefore = "\t\n\f\r &()<>;|";
    return kBefore.find(previous) != std::string_view::npos;
}

// The end of the logical line from `start`: the LF that ends it outside
// quotes (or the LF after a comment), else the text end.
std::size_t logical_line_end(std::string_view text, std::size_t start) {
    char quote = 0;
    std::size_t i = start;
    while (i < text.size()) {
        const char c = text[i];
        // A backslash takes the next character with it, so an escaped quote or line end has no
        // effect; within single quotes it is an ordinary character. A CR LF pair counts as one
        // line end, hence the step of 3.
        if (c == '\\' && quote != '\'') {
            i += text.substr(i + 1, 2) == "\r\n" ? 3 : 2;
            continue;
        }
        if (quote == 0) {
            if (c == '\n') return i;
            if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '#' && (i == start || starts_comment_after(text[i - 1]))) {
                const auto newline = text.find('\n', i);
                return newline == std::string_view::npos ? text.size() : newline;
            }
        } else if (c == quote) {
            quote = 0;
        }
        ++i;
    }
    // Also reached with an unclosed quote, which draws everything up to the text end into one
    // line.
    return text.size();
}

// The delimiter word with its quoting removed, and whether any quoting was
// there; none for a trailing backslash or an unclosed quote.
std::optional<std::pair<std::string, bool>> unquote_delimiter(std::string_view raw) {
    std::string out;
    bool quoted = false;
    char quote = 0;
    std::size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        // Within single quotes a backslash has no meaning, so this case must come before the
        // backslash is looked at.
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                out += c;
            }
            ++i;
            continue;
        }
        if (c == '\\') {
            quoted = true;
            if (const std::size_t skip = lexing::line_continuation_length(raw, i)) {
                i += skip;
                continue;
            }
            if (i + 1 == raw.size()) return std::nullopt;
            const char next = raw[i + 1];
            // Within double quotes a backslash disappears only before the four characters tested
            // here: "E\$F" gives E$F, while "E\OF" keeps its backslash. Outside quotes it is
            // dropped, so \EOF gives EOF.
            if (quote == '"' && next != '"' && next != '$' && next != '`' && next != '\\') out += c;
            out += next;
            i += 2;
            continue;
        }
        if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else {
                out += c;
            }
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            quoted = true;
            quote = c;
            ++i;
            continue;
        }
        out += c;
        ++i;
    }
    if (quote != 0) return std::nullopt;
    // The word may be empty: '' gives an empty delimiter, and the body then ends at the first
    // empty line.
    return std::pair{std::move(out), quoted};
}

// The here-documents whose operators stand on one line.
std::vector<PendingHereDocument> pending_here_documents(std::string_view line, std::size_t line_start) {
    const auto lexemes = lexing::lex_shell(line, {});
    std::vector<PendingHereDocument> pending;
    for (std::size_t k = 0; k < lexemes.size(); ++k) {
        const auto& lexeme = lexemes[k];
        if (lexeme.is_word()) continue;
        // A redirection with a file descriptor keeps its real operator in a separate member, so
        // both forms are compared through the same variable.
        const std::string_view op = lexeme.op == lexing::kFdRedirection ? lexeme.redirect : lexeme.op;
        if (op != "<<" && op != "<<-") continue;
        if (k + 1 >= lexemes.size() || !lexemes[k + 1].is_word()) continue;
        const auto& word = lexemes[k + 1].span;
        auto delimiter = unquote_delimiter(line.substr(word.start, word.end - word.start));
        // An operator without a readable delimiter is passed over, and the lines after it are
        // scanned as ordinary commands.
        if (!delimiter) continue;
        // Lexeme positions count from the start of the line, so the line's own offset is added.
        pending.push_back({std::move(delimiter->first), line_start + lexeme.position(), op == "<<-", delimiter->second});
    }
    return pending;
}

// Finds the body of `pending` from `start`: up to the line equal to its
// delimiter (a final CR and, for "<<-", leading tabs not compared).
HereDocument locate_body(std::string_view text, const PendingHereDocument& pending, std::size_t start) {
    HereDocument document;
    document.operator_position = pending.operator_position;
    document.quoted = pending.quoted;
    bool tab_line = false;
    std::size_t line = start;
    while (line < text.size()) {
        const auto newline = text.find('\n', line);
        const std::size_t line_end = newline == std::string_view::npos ? text.size() : newline;
        std::string_view compared = text.substr(line, line_end - line);
        if (compared.ends_with('\r')) compared.remove_suffix(1);
        if (compared.starts_with('\t')) {
            // For a line of nothing but tabs the search finds no other character, and the minimum
            // then strips the whole line.
            if (pending.strip_tabs) compared.remove_prefix(std::min(compared.find_first_not_of('\t'), compared.size()));
        }
        if (compared == pending.delimiter) {
            // The body stops before the delimiter line, while the extent takes in that line and
            // its LF. In "cat <<A\nx\nA\nls" the body is [8, 10) and the extent [8, 12), so
            // scanning resumes at "ls".
            document.body = {start, line};
            document.extent = {start, newline == std::string_view::npos ? text.size() : newline + 1};
            document.terminated = true;
            // The body equals what the command receives, as far as tabs go, unless "<<-" has a tab
            // to strip. The delimiter line returns before tab_line is set, so its own tabs do not
            // count.
            document.verbatim = !pending.strip_tabs || !tab_line;
            document.literal = document.quoted && document.verbatim;
            return document;
        }
        if (text.substr(line, 1) == "\t") tab_line = true;
        line = newline == std::string_view::npos ? text.size() : newline + 1;
    }
    // Without a delimiter line the body takes the rest of the text, and the flags other than
    // quoted keep their initial values.
    document.body = {start, text.size()};
    document.extent = {start, text.size()};
    return document;
}

} // namespace

ShellScan::ShellScan(std::string_view scanned) : text(scanned) {
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        const std::size_t line_end = logical_line_end(text, line_start);
        std::string_view line = text.substr(line_start, line_end - line_start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t next = line_end + 1;
        const auto pending = pending_here_documents(line, line_start);
        // An operator on a last line without an LF has no room for a body and gets no entry.
        if (line_end < text.size() && !pending.empty()) {
            std::size_t body_start = line_end + 1;
            for (const auto& document : pending) {
                here_documents.push_back(locate_body(text, document, body_start));
                // With "cat <<A <<B" the body of B starts right after the delimiter line of A, so
                // the bodies must be located in operator order.
                body_start = here_documents.back().extent.end;
            }
            next = std::max(next, body_start);
        }
        // Starting behind the bodies keeps a "<<" inside one from being taken for an operator.
        line_start = next;
    }
    lexemes = lexing::lex_shell(text, here_documents);
    utf16_offsets = lexing::utf16_offsets_by_byte(text);
}

// The segments are views into the lexemes passed in and are valid only as long as those stay in
// place. Redirections do not cut, so they remain in the segment of their command.
std::vector<std::span<const ShellLexeme>> ShellScan::command_segments(std::span<const ShellLexeme> lexemes) {
    constexpr std::array<std::string_view, 10> kSeparators{"&&", "||", "\n", "&", "(", ")", ";", "{", "|", "}"};
    std::vector<std::span<const ShellLexeme>> segments;
    std::size_t start = 0;
    // The loop runs one step past the end and treats that step as a separator, which closes the
    // last segment. "a && b;" gives [a] and [b]; the empty run after ";" is dropped.
    for (std::size_t i = 0; i <= lexemes.size(); ++i) {
        const bool separator = i == lexemes.size() ||
                               (!lexemes[i].is_word() &&
                                std::find(kSeparators.begin(), kSeparators.end(), lexemes[i].op) != kSeparators.end());
        if (!separator) continue;
        if (i > start) segments.push_back(lexemes.subspan(start, i - start));
        start = i + 1;
    }
    return segments;
}

// Only an exact position matches, otherwise the result is null. The pointer leads into
// here_documents and is lost if that vector changes.
const HereDocument* ShellScan::here_document_at(std::size_t position) const {
    const auto found = std::lower_bound(here_documents.begin(), here_documents.end(), position,
                                        [](const HereDocument& d, std::size_t p) { return d.operator_position < p; });
    return found != here_documents.end() && found->operator_position == position ? &*found : nullptr;
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges
