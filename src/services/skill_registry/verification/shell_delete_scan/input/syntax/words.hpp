// The static value of a raw shell word: what it means without any expansion.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {

// Quotes removed and escapes decoded. Absent when the word holds anything
// whose value is only known at run time: `$`, a glob or brace character, a
// backquote, or a double-quoted part with an expansion; also absent for an
// unclosed quote or a trailing backslash. A tilde is taken as itself.
std::optional<std::string> literal_shell_word(std::string_view word);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
