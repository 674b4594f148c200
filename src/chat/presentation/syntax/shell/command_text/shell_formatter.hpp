// Lays a long one-line shell command out over several lines for display, so
// that a chain of commands reads one step per line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::syntax::shell::command_text {

inline constexpr std::size_t kShellFormatLineWidth = 80;

// Deterministic. A command of at most `width` characters, or one spanning
// several lines already, comes back unchanged. A longer one is broken before
// each top-level "&&", "||" and "|" (outside quotes, brackets, substitutions
// and comments): the white space before the operator becomes " \", a line
// feed and two spaces. Nothing else changes, so the shell reads the same
// command.
std::string format_shell_command(std::string_view command, std::size_t width = kShellFormatLineWidth);

} // namespace tovalo::chat::presentation::syntax::shell::command_text
