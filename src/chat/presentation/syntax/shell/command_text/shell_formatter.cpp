/*
 * Breaks a long one-line command before its top-level operators. One pass over the bytes tracks
 * quotes and bracket depth and collects operator offsets; a second copies the text between them,
 * putting a line continuation in place of the blanks before an operator. Offsets must be in
 * ascending order for that copy, which the left-to-right pass ensures.
 */
#include "chat/presentation/syntax/shell/command_text/shell_formatter.hpp"

#include <vector>

namespace tovalo::chat::presentation::syntax::shell::command_text {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" counts as one character
// although it takes two bytes.
std::size_t shell_formatter_char_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

bool shell_formatter_is_blank_byte(char c) { return c == ' ' || c == '\t'; }

// Byte offsets of the top-level operators to break before.
std::vector<std::size_t> shell_formatter_break_points(std::string_view text) {
    std::vector<std::size_t> points;
    enum class Quote : std::uint8_t { None, Single, Double, Backtick };
    Quote quote = Quote::None;
    std::size_t depth = 0;  // brackets, braces, "$(" and "${"
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Tested before the backslash, because inside single quotes a backslash is an ordinary
        // character and must not hide the closing quote.
        if (quote == Quote::Single) {
            if (c == '\'') quote = Quote::None;
            continue;
        }
        if (c == '\\') {  // the next byte is taken literally (in double quotes too)
            ++i;
            continue;
        }
        if (quote == Quote::Double) {
            if (c == '"') quote = Quote::None;
            continue;
        }
        if (quote == Quote::Backtick) {
            if (c == '`') quote = Quote::None;
            continue;
        }
        switch (c) {
        case '\'': quote = Quote::Single; continue;
        case '"': quote = Quote::Double; continue;
        case '`': quote = Quote::Backtick; continue;
        case '(': case '{': case '[': ++depth; continue;
        case ')': case '}': case ']':
            // A closer without an opener, as in the `a)` of a case pattern, must not wrap the
            // unsigned depth, or no later operator would count as top-level.
            if (depth > 0) --depth;
            continue;
        case '#':
            // A comment runs to the end: a break inside it would end it early.
            if (i == 0 || shell_formatter_is_blank_byte(text[i - 1])) return points;
            // A "#" inside a word, as in `a#b`, starts no comment.
            continue;
        default: break;
        }
        if (depth > 0) continue;
        if (c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
            points.push_back(i);
            ++i;
        } else if (c == '|') {
            // ">|" is a redirection, not a pipe.
            if (i > 0 && text[i - 1] == '>') continue;
            points.push_back(i);
            // "||" and "|&" are stepped over whole; otherwise the second "|" would be recorded as
            // a break of its own and split the operator.
            if (i + 1 < text.size() && (text[i + 1] == '|' || text[i + 1] == '&')) ++i;
        }
    }
    return points;
}

} // namespace

std::string format_shell_command(std::string_view command, std::size_t width) {
    if (command.find('\n') != std::string_view::npos || shell_formatter_char_count(command) <= width) {
        return std::string(command);
    }
    const std::vector<std::size_t> points = shell_formatter_break_points(command);
    std::string out;
    out.reserve(command.size() + points.size() * 4);
    std::size_t from = 0;
    // With a width of 3, `a && b | c` has points 2 and 7. The pieces are `a`, `&& b` and `| c`,
    // and the last is added after the loop.
    for (const std::size_t point : points) {
        std::size_t end = point;
        while (end > from && shell_formatter_is_blank_byte(command[end - 1])) --end;
        // An operator at the very start has nothing to continue from.
        if (end == from) continue;
        out.append(command.substr(from, end - from));
        out.append(" \\\n  ");
        // The next piece starts at the operator itself, so the operator leads the new line.
        from = point;
    }
    out.append(command.substr(from));
    return out;
}

} // namespace tovalo::chat::presentation::syntax::shell::command_text
