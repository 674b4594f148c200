// The words of a command line and, when the line wraps its command in a shell
// (sh -c, cmd /C, pwsh -Command), the command the wrapper runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::timeline::shell_command_text {

enum class ShellCommandKind : std::uint8_t { Posix, Cmd, PowerShell };

// Splits at white space outside quotes; quotes are dropped and quoted parts join
// the text beside them. With `double_quote_escapes`, a backslash inside double
// quotes escapes '"', '$', '\' and '`' as a POSIX shell does. No word is empty.
std::vector<std::string> split_shell_command_text_with_options(std::string_view text, bool double_quote_escapes);

// The family of a program word by its base name, any folder, ASCII case and
// trailing ".exe" ignored.
std::optional<ShellCommandKind> shell_command_kind(std::string_view word);

// The position of the first word of the wrapped command: after the first shell
// word, its command flag and one optional "--". None without a wrapper or when
// nothing follows the flag.
std::optional<std::size_t> shell_command_index(std::span<const std::string> words);

// The wrapped command's words joined with single spaces; none when the text is
// not a shell wrapper.
std::optional<std::string> logical_shell_command_from_text(std::string_view text);

} // namespace tovalo::chat::timeline::shell_command_text
