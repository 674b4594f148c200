/*
 * Finds the command inside a shell wrapper such as bash -lc "...". The line is split into words,
 * the first shell word sets the family, and that family decides which flag introduces the command.
 * The text is split a second time for POSIX shells, because backslash rules depend on a family
 * known only after the first split.
 */
#include "chat/timeline/shell_command_text/shell_command_text.hpp"

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::chat::timeline::shell_command_text {

namespace {

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), platform::text::ascii_lower);
    return out;
}

bool is_command_flag(ShellCommandKind kind, std::string_view word) {
    const std::string flag = ascii_lowercase(utils::text::trim(word));
    switch (kind) {
    case ShellCommandKind::Posix:
        // Accepts combined short options such as "-lc"; the "--" test keeps long options like
        // "--rcfile" from matching by their "c". Lower-casing lets "-C" match too.
        return flag.starts_with('-') && !flag.starts_with("--") && flag.find('c') != std::string::npos;
    case ShellCommandKind::Cmd: return flag == "/c" || flag == "/k";
    case ShellCommandKind::PowerShell: return flag == "-c" || flag == "-command";
    }
    return false;
}

std::optional<ShellCommandKind> first_shell_kind(std::span<const std::string> words) {
    for (const auto& word : words) {
        if (auto kind = shell_command_kind(word)) return kind;
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> split_shell_command_text_with_options(std::string_view text, bool double_quote_escapes) {
    enum class Quote { None, Double, Single };
    const std::string_view trimmed = utils::text::trim(text);
    std::vector<std::string> words;
    std::string word;
    Quote quote = Quote::None;
    std::size_t offset = 0;
    while (offset < trimmed.size()) {
        std::size_t length = 1;
        const auto c = platform::text::decode_utf8(trimmed, offset, length);
        const std::string_view bytes = trimmed.substr(offset, length);
        offset += length;
        if (quote == Quote::None) {
            if (c == U'"' || c == U'\'') {
                quote = c == U'"' ? Quote::Double : Quote::Single;
            } else if (c && utils::text::is_unicode_whitespace(*c)) {
                // The emptiness test swallows runs of white space, and also means that a bare ""
                // yields no word.
                if (!word.empty()) words.push_back(std::exchange(word, {}));
            } else {
                word.append(bytes);
            }
            continue;
        }
        if (quote == Quote::Double && double_quote_escapes && c == U'\\') {
            // Looking at a single byte is enough, since all four escapable characters are ASCII.
            const char next = offset < trimmed.size() ? trimmed[offset] : '\0';
            if (next == '"' || next == '$' || next == '\\' || next == '`') {
                word.push_back(next);
                ++offset;
            } else {
                word.push_back('\\');  // the next character is read normally
            }
            continue;
        }
        if ((quote == Quote::Double && c == U'"') || (quote == Quote::Single && c == U'\'')) {
            quote = Quote::None;
        } else {
            // The original bytes are copied, so invalid UTF-8 and the other kind of quote inside a
            // quoted part survive.
            word.append(bytes);
        }
    }
    // An unclosed quote is no error: what was gathered up to the end becomes the last word.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::optional<ShellCommandKind> shell_command_kind(std::string_view word) {
    // Both slash styles count as separators on every platform, so "C:\Windows\CMD.EXE" is reduced
    // to "cmd".
    const std::size_t last = word.find_last_of("/\\");
    std::string base = ascii_lowercase(utils::text::trim(last == std::string_view::npos ? word : word.substr(last + 1)));
    while (base.ends_with(".exe")) base.resize(base.size() - 4);
    if (base == "sh" || base == "bash" || base == "zsh" || base == "fish") return ShellCommandKind::Posix;
    if (base == "cmd") return ShellCommandKind::Cmd;
    if (base == "pwsh" || base == "powershell") return ShellCommandKind::PowerShell;
    return std::nullopt;
}

std::optional<std::size_t> shell_command_index(std::span<const std::string> words) {
    std::size_t shell = 0;
    std::optional<ShellCommandKind> kind;
    // The shell need not come first: in "env bash -c ls" the search passes over "env".
    for (; shell < words.size() && !kind; ++shell) kind = shell_command_kind(words[shell]);
    if (!kind) return std::nullopt;  // `shell` is now one past the shell word
    for (std::size_t i = shell; i < words.size(); ++i) {
        // Words before the flag are skipped, so "bash -l -c ls" gives 3, the position of "ls".
        if (!is_command_flag(*kind, words[i])) continue;
        std::size_t index = i + 1;
        if (index < words.size() && words[index] == "--") ++index;
        if (index < words.size()) return index;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> logical_shell_command_from_text(std::string_view text) {
    std::vector<std::string> words = split_shell_command_text_with_options(text, false);
    // For bash -lc "echo \"hi\"" the first split ends the quote at the inner mark and yields echo
    // \hi\, while this one yields echo "hi". Other families keep the first split, where
    // backslashes, as in Windows paths, stay literal.
    if (first_shell_kind(words) == ShellCommandKind::Posix) words = split_shell_command_text_with_options(text, true);
    const auto index = shell_command_index(words);
    if (!index) return std::nullopt;
    std::string joined;
    for (std::size_t i = *index; i < words.size(); ++i) {
        if (i > *index) joined.push_back(' ');
        // Quotes are already gone, so cmd /c dir "a b" gives "dir a b"; the result does not
        // preserve word boundaries.
        joined += words[i];
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

} // namespace tovalo::chat::timeline::shell_command_text
