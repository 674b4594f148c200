// How a file path is shown to the user: relative to the project ("." for the
// project itself), else "~" or "~/rest" in the home directory, else as it is.
// Purely textual: the roots are given by the caller and nothing is looked up
// on disk, so the same path always shows the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::content::files::path_resolver {

// The session's project directory as stored and the user's home (usually
// `home_directory()`); both normalised before use, and a root that normalises
// to nothing never matches.
struct DisplayPathRoots {
    std::optional<std::string> project_root;
    std::optional<std::string> home;
};

// Trimmed, quotes dropped, "\" read as "/", without "file://", one leading
// "./" and trailing "/" ("/" itself stays). Not resolved: ".." is kept.
std::string clean_path(std::string_view text);

std::string display_path(std::string_view path, const DisplayPathRoots& roots);

// The shown parent folder followed by "/" ("/" for a file at the root); none
// for a path without "/" and for a file directly in the project root.
std::optional<std::string> display_folder(std::string_view path, const DisplayPathRoots& roots);

// The folder shown under an attachment: as `display_folder`, except none for
// caches and application data below the home and for temporary folders.
std::optional<std::string> attachment_display_folder(std::string_view path, const DisplayPathRoots& roots);

// A cleaned path in or under /tmp, /private/tmp, /var/folders,
// /private/var/folders or the process's temporary directory.
bool is_temporary_path(std::string_view path);

// The home directory as text (invalid UTF-8 replaced), normalised as a project
// root; none when there is none or nothing is left.
std::optional<std::string> home_directory_text(const std::optional<std::filesystem::path>& home);

// `home_directory_text` of the platform's home, computed once per process
// (the first of concurrent callers computes it, the others wait).
const std::optional<std::string>& home_directory();

} // namespace tovalo::chat::presentation::content::files::path_resolver
