// The command of a command row as shown: a leading change into the project
// directory dropped, the project directory shown as "." or left out of paths
// inside it, and the home directory shown as "~".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::syntax::shell::command_text {

// Replaces each occurrence of `root` that stands as a whole path token. With
// `drop_separator`, a root followed by a separator and more path is removed with
// that separator, so the path becomes relative; otherwise, and for a root that
// ends the token, the root becomes `replacement`.
std::string replace_root(std::string_view text, std::string_view root, char replacement, bool drop_separator);

// `root` is the project directory, `home` the user's home directory; blank
// ones (after trimming and dropping trailing separators) count as absent.
std::string display_shell_command(std::string_view command, const std::optional<std::string>& root,
                                  const std::optional<std::string>& home);

} // namespace tovalo::chat::presentation::syntax::shell::command_text
