// The language a file name stands for, by its extension.
#pragma once

#include <optional>
#include <string_view>

namespace tovalo::chat::presentation::syntax::shell::language_hint {

// The language name (one of the embedded-code language names) for the
// extension of the path's last component, compared without ASCII case; none
// for no extension, a name whose only "." is its first character, or an
// extension nobody maps.
std::optional<std::string_view> source_language_hint(std::string_view path);

} // namespace tovalo::chat::presentation::syntax::shell::language_hint
