// How a file path is shown to the user: relative to the project, under "~"
// in the home directory, else as the absolute path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::content::files::path_resolver {

// Lexically cleaned: repeated "/" and "." parts dropped, ".." resolved (never
// above the root), no trailing "/" except for the root itself.
std::string clean_path(std::string_view path);

// The cleaned path relative to the project root when in or under it ("." for
// the root itself); else "~" or "~/rest" in or under the home directory; else
// the cleaned path.
std::string display_path(std::string_view path, const std::optional<std::string>& project_root,
                         const std::optional<std::string>& home);

// The shown parent folder followed by "/" ("/" for a file at the root); none
// for a path without "/" and for a file directly in the project root.
std::optional<std::string> display_folder(std::string_view path, const std::optional<std::string>& project_root,
                                          const std::optional<std::string>& home);

// The user's home directory as UTF-8 (invalid bytes replaced), cleaned; read
// once per process. None when the system names none or it is empty.
const std::optional<std::string>& home_directory();

} // namespace tovalo::chat::presentation::content::files::path_resolver
