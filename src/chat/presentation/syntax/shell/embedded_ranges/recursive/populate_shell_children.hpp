// Nested code inside the code a shell command carries (a SQL string in a
// Python program, a fenced block in a Markdown here-document).
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"

#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {

// Replaces the children of every top-level range of `command` with the code
// regions found in the text the range covers, in the range's language.
void populate_shell_children(std::string_view command, std::vector<ShellEmbeddedCodeRange>& ranges);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
