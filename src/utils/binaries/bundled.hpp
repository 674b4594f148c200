// Lookup of the application's own programs (ffmpeg, ffprobe, ...): beside the
// running executable and, in debug builds only, in development folders under
// the working directory. The search path is never consulted.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tovalo::utils::binaries {

// The build's target triple, the suffix of packaged program names.
#if defined(__x86_64__)
inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
inline constexpr std::string_view kTargetTriple = "aarch64-unknown-linux-gnu";
#else
#error "unsupported target"
#endif

// The folder of the desktop shell's sources that holds its own "binaries" folder.
inline constexpr std::string_view kShellSourceFolder = "shell";

// In order: the running executable's folder; in debug builds also
// <cwd>/binaries, <cwd>/shell/binaries and <cwd>/desktop/shell/binaries.
// Folders that cannot be determined are left out; they need not exist.
std::vector<std::filesystem::path> bundled_binary_candidate_dirs();

// The first existing regular file (links followed) named `name` or
// "{name}-{triple}", folder by folder in the order of `dirs`.
std::optional<std::filesystem::path> resolve_binary_in_dirs(std::string_view name,
                                                            const std::vector<std::filesystem::path>& dirs);

// resolve_binary_in_dirs over bundled_binary_candidate_dirs().
std::optional<std::filesystem::path> resolve_bundled_binary_path(std::string_view name);

} // namespace tovalo::utils::binaries
