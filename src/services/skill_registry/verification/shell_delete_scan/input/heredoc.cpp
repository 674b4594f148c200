#include "services/skill_registry/verification/shell_delete_scan/input/heredoc.hpp"

#include "services/skill_registry/verification/shell_delete_scan/expansion/quoted_text.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/heredoc_lines.hpp"
#include "services/skill_registry/verification/shell_delete_scan/scan_deadline.hpp"

#include <algorithm>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input {
namespace {

using syntax::ShellWord;

// The first byte at or after `from` that may start a quote or an escape
// (inside double quotes: only `"` and a backslash), or the end. A delimiter
// word can span the rest of a long text, so plain bytes are copied in runs.
std::size_t plain_run_end(std::string_view word, std::size_t from, bool double_quoted) {
    while (from < word.size()) {
        const char c = word[from];
        if (c == '"' || c == '\\' || (!double_quoted && (c == '$' || c == '\''))) break;
        ++from;
    }
    return from;
}

struct DecodedDelimiter {
    std::string text;
    bool quoted = false;
};

// The delimiter's value with quotes removed, as the shell compares it with
// the body lines. Absent when a quote is unclosed or cannot be decoded.
std::optional<DecodedDelimiter> decode_delimiter(std::string_view word) {
    DecodedDelimiter out;
    std::size_t pos = 0;
    while (pos < word.size()) {
        const char c = word[pos];
        const char next = pos + 1 < word.size() ? word[pos + 1] : '\0';
        if (c == '$' && next == '\'') {
            const auto close = syntax::ansi_c_quote_end(word, pos);
            if (!close) return std::nullopt;
            const auto body = expansion::decode_ansi_c_body(word.substr(pos + 2, *close - pos - 2));
            if (!body) return std::nullopt;
            out.text += *body;
            out.quoted = true;
            pos = *close + 1;
        } else if (c == '\'') {
            const auto close = syntax::single_quote_end(word, pos);
            if (!close) return std::nullopt;
            out.text += word.substr(pos + 1, *close - pos - 1);
            out.quoted = true;
            pos = *close + 1;
        } else if (c == '"' || (c == '$' && next == '"')) {
            std::size_t inner = c == '"' ? pos + 1 : pos + 2;
            bool closed = false;
            while (inner < word.size()) {
                const char d = word[inner];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\' && inner + 1 < word.size()) {
                    const char e = word[inner + 1];
                    if (e == '"' || e == '$' || e == '\\' || e == '`') {
                        out.text.push_back(e);
                    } else if (e != '\n') {
                        out.text.push_back('\\');
                        out.text.push_back(e);
                    }
                    inner += 2;
                    continue;
                }
                const auto run_end = plain_run_end(word, inner + 1, true);
                out.text.append(word.substr(inner, run_end - inner));
                inner = run_end;
            }
            if (!closed) return std::nullopt;
            out.quoted = true;
            pos = inner + 1;
        } else if (c == '\\') {
            if (pos + 1 >= word.size()) return std::nullopt;
            if (next != '\n') {
                out.text.push_back(next);
                out.quoted = true;
            }
            pos += 2;
        } else {
            const auto run_end = plain_run_end(word, pos + 1, false);
            out.text.append(word.substr(pos, run_end - pos));
            pos = run_end;
        }
    }
    return out;
}

struct BodyEnd {
    std::size_t body_end;  // where the delimiter line starts, or the end of the text
    std::size_t next;  // after the delimiter line
};

// Where the body starting at `body_start` ends. Read through the lines of the
// memo covering the text when there is one, so that a body read again from
// another scan costs nothing like its length; read line by line otherwise,
// until the scan's deadline passes.
BodyEnd heredoc_body_end(std::string_view text, std::size_t body_start, const PendingHeredoc& heredoc) {
    if (auto* memo = syntax::NestedEndMemo::covering(text)) {
        if (auto* lines = memo->heredoc_lines(text, heredoc.expands, heredoc.strip_tabs)) {
            const auto found = lines->find(heredoc.delimiter, body_start);
            if (!found) return {text.size(), text.size()};
            return {found->line_start, found->next};
        }
    }
    constexpr std::size_t kLinesBetweenDeadlineChecks = 256;
    std::size_t line_start = body_start;
    for (std::size_t lines = 0; line_start < text.size(); ++lines) {
        if (lines % kLinesBetweenDeadlineChecks == kLinesBetweenDeadlineChecks - 1 && ScanDeadline::passed()) break;
        const auto line = syntax::read_logical_line(text, line_start, heredoc.expands);
        if (syntax::compared_line(line.text, heredoc.strip_tabs) == heredoc.delimiter) return {line_start, line.next};
        line_start = line.next;
    }
    return {text.size(), text.size()};
}

} // namespace

std::optional<ParsedHeredoc> parse_heredoc(std::string_view text, std::size_t pos, std::size_t depth) {
    // A long delimiter word that runs to the end of the text is not decoded:
    // no body can follow it, and a word of unclosed "$(cat <<EOF" runs to the
    // end from every "<<" in it, nested in one another, so that decoding each
    // cost the text's length squared. (The shell never expands a delimiter,
    // so nothing in it is run either.)
    constexpr std::size_t kDecodedDelimiterBytes = 4096;
    if (!text.substr(pos).starts_with("<<")) return std::nullopt;
    std::size_t word_start = pos + 2;
    bool strip_tabs = false;
    if (word_start < text.size() && text[word_start] == '-') {
        strip_tabs = true;
        ++word_start;
    } else if (word_start < text.size() && text[word_start] == '<') {
        return std::nullopt;
    }
    while (word_start < text.size() && (text[word_start] == ' ' || text[word_start] == '\t')) ++word_start;
    const std::size_t word_end = syntax::shell_word_end(text, word_start, depth);
    if (word_end == word_start) return std::nullopt;
    if (word_end == text.size() && word_end - word_start > kDecodedDelimiterBytes) {
        return ParsedHeredoc{word_end, PendingHeredoc{std::string(), strip_tabs, false}};
    }
    auto delimiter = decode_delimiter(text.substr(word_start, word_end - word_start));
    if (!delimiter) return std::nullopt;
    return ParsedHeredoc{word_end, PendingHeredoc{std::move(delimiter->text), strip_tabs, !delimiter->quoted}};
}

ConsumedHeredocs consume_heredocs(std::string_view text, std::size_t pos, std::vector<PendingHeredoc>& queue) {
    ConsumedHeredocs result{pos, {}};
    for (const auto& heredoc : queue) {
        const std::size_t body_start = result.end;
        const BodyEnd end = heredoc_body_end(text, body_start, heredoc);
        result.end = end.next;
        if (heredoc.expands && end.body_end > body_start) {
            result.bodies.push_back(
                ShellWord{std::string(text.substr(body_start, end.body_end - body_start)), body_start, true, true});
        }
    }
    queue.clear();
    return result;
}

std::optional<bool> indexed_body_runs_to_end(std::string_view text, std::size_t pos, const PendingHeredoc& heredoc) {
    auto* memo = syntax::NestedEndMemo::covering(text);
    auto* lines = memo ? memo->heredoc_lines(text, heredoc.expands, heredoc.strip_tabs) : nullptr;
    if (!lines) return std::nullopt;
    return !lines->find(heredoc.delimiter, pos);
}

std::size_t skip_heredoc_bodies(std::string_view text, std::size_t pos, std::vector<PendingHeredoc>& queue) {
    for (const auto& heredoc : queue) pos = heredoc_body_end(text, pos, heredoc).next;
    queue.clear();
    return pos;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input
