#include "chat/presentation/syntax/shell/command_text/display_command.hpp"

#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

#include <cstddef>

namespace tovalo::chat::presentation::syntax::shell::command_text {

namespace {

using utils::text::is_unicode_whitespace;

constexpr std::optional<char32_t> kNone;

// The character that starts at `offset`, none past the end; an invalid byte
// reads as U+FFFD, which no rule below names.
std::optional<char32_t> char_at(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return kNone;
    std::size_t length = 1;
    return platform::text::decode_utf8(text, offset, length).value_or(platform::text::kReplacementCharacter);
}

// The character that ends just before `offset`, none at the start.
std::optional<char32_t> char_before(std::string_view text, std::size_t offset) {
    if (offset == 0) return kNone;
    std::size_t start = offset - 1;
    while (start > 0 && offset - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 1;
    const auto c = platform::text::decode_utf8(text, start, length);
    if (c && start + length == offset) return *c;
    return platform::text::kReplacementCharacter;
}

bool is_in(std::optional<char32_t> c, std::u32string_view set) {
    return c && (is_unicode_whitespace(*c) || set.find(*c) != std::u32string_view::npos);
}

// White space, quotes, a backtick and the shell operators that end a path.
bool ends_path_after_separator(std::optional<char32_t> c) { return is_in(c, U"\"'`&);|"); }

bool is_token_start(std::optional<char32_t> before) { return !before || is_in(before, U"\"'`(,:="); }
bool is_token_end(std::optional<char32_t> after) { return !after || is_in(after, U"\"'`\\&)/;|"); }

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

std::optional<std::string> display_root(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    std::string_view trimmed = utils::text::trim(*path);
    while (!trimmed.empty() && is_separator(trimmed.back())) trimmed.remove_suffix(1);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank_char(text[at])) ++at;
    return at;
}

// After "cd" and its blanks at the start of `s`; none when `s` does not start so.
std::optional<std::size_t> cd_target_start(std::string_view s) {
    if (!s.starts_with("cd") || s.size() < 3 || !is_blank_char(s[2])) return std::nullopt;
    return skip_blanks(s, 2);
}

// "cd ROOT && rest" or "cd 'ROOT/' ; rest" at the start: the rest. None when the
// command does not begin with a change into exactly the root.
std::optional<std::string_view> after_leading_cd_into_root(std::string_view command, std::string_view root) {
    const std::string_view s = utils::text::trim_start(command);
    const auto target = cd_target_start(s);
    if (!target) return std::nullopt;
    std::string_view t = s.substr(*target);
    std::size_t at = 0;
    if (!t.empty() && (t[0] == '"' || t[0] == '\'')) {
        const char quote = t[0];
        if (!t.substr(1).starts_with(root)) return std::nullopt;
        at = 1 + root.size();
        if (at < t.size() && is_separator(t[at])) ++at;
        if (at >= t.size() || t[at] != quote) return std::nullopt;
        ++at;
    } else {
        if (!t.starts_with(root)) return std::nullopt;
        at = root.size();
        if (at < t.size() && is_separator(t[at])) ++at;
        if (at < t.size() && !is_blank_char(t[at]) && t[at] != '&' && t[at] != ';') return std::nullopt;
    }
    at = skip_blanks(t, at);
    const std::string_view rest = t.substr(at);
    std::size_t operator_length = 0;
    if (rest.starts_with("&&")) operator_length = 2;
    else if (rest.starts_with(';')) operator_length = 1;
    else return std::nullopt;
    return rest.substr(skip_blanks(rest, operator_length));
}

// The first "cd", else "pushd", where a command starts and followed by a blank.
bool has_directory_change(std::string_view command) {
    for (const std::string_view word : {std::string_view("cd"), std::string_view("pushd")}) {
        for (std::size_t at = command.find(word); at != std::string_view::npos; at = command.find(word, at + 1)) {
            const auto before = char_before(command, at);
            const std::size_t after = at + word.size();
            const bool command_position = !before || is_in(before, U"&(;{|");
            if (command_position && after < command.size() && is_blank_char(command[after])) return true;
        }
    }
    return false;
}

// "cd ROOT/sub && …" becomes "cd sub && …"; any other command stays as it is.
std::string relative_cd_target(std::string_view command, std::string_view root) {
    const std::size_t leading = command.size() - utils::text::trim_start(command).size();
    const auto target = cd_target_start(command.substr(leading));
    if (!target) return std::string(command);
    std::size_t at = leading + *target;
    if (at < command.size() && (command[at] == '"' || command[at] == '\'')) ++at;
    const std::size_t target_start = at;
    if (!command.substr(at).starts_with(root)) return std::string(command);
    at += root.size();
    if (at >= command.size() || !is_separator(command[at])) return std::string(command);
    ++at;
    if (at >= command.size() || ends_path_after_separator(char_at(command, at))) return std::string(command);
    std::string out(command.substr(0, target_start));
    out.append(command.substr(at));
    return out;
}

} // namespace

std::string replace_root(std::string_view text, std::string_view root, char replacement, bool drop_separator) {
    if (root.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // text before this is in `out`
    // What counts as the character before an occurrence that directly follows
    // the previous one: the previous one's own end as it now reads.
    std::size_t previous_end = std::string_view::npos;
    std::optional<char32_t> previous_last;
    for (std::size_t at = text.find(root); at != std::string_view::npos; at = text.find(root, copied)) {
        const auto before = at == previous_end ? previous_last : char_before(text, at);
        const std::size_t end = at + root.size();
        const auto after = char_at(text, end);
        out.append(text.substr(copied, at - copied));
        if (!is_token_start(before) || !is_token_end(after)) {
            out.append(root);
            copied = end;
            previous_end = end;
            previous_last = char_before(text, end);
            continue;
        }
        if (drop_separator && end < text.size() && is_separator(text[end]) && end + 1 < text.size() &&
            !ends_path_after_separator(char_at(text, end + 1))) {
            copied = end + 1;
            previous_end = end + 1;
            previous_last = static_cast<char32_t>(text[end]);
            continue;
        }
        out.push_back(replacement);
        copied = end;
        previous_end = end;
        previous_last = static_cast<char32_t>(static_cast<unsigned char>(replacement));
    }
    out.append(text.substr(copied));
    return out;
}

std::string display_shell_command(std::string_view command, const std::optional<std::string>& root_path,
                                  const std::optional<std::string>& home_path) {
    const auto root = display_root(root_path);
    const auto home = display_root(home_path);
    std::string result;
    if (!root) {
        result = std::string(command);
    } else {
        const std::string_view rest = after_leading_cd_into_root(command, *root).value_or(command);
        result = has_directory_change(rest) ? relative_cd_target(rest, *root) : replace_root(rest, *root, '.', true);
    }
    if (home) result = replace_root(result, *home, '~', false);
    return result;
}

} // namespace tovalo::chat::presentation::syntax::shell::command_text
