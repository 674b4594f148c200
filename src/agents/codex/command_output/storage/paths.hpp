// Which relative paths and file names belong to the command output store.
// Every file step resolves a catalog path through these rules first, so a
// damaged or hostile catalog row never reaches outside the output folder.
#pragma once

#include <string>
#include <string_view>

namespace tovalo::agents::codex::command_output::storage::paths {

inline constexpr std::string_view kCommandOutputDirectory = "codex-command-outputs";
inline constexpr std::string_view kCommandOutputExtension = "output";

// Exactly two plain components: "codex-command-outputs" and a name with the
// extension "output" (its stem is not examined).
bool is_valid_relative_path(std::string_view relative_path);

// 32 hexadecimal digits (either case) and ".output": the names the orphan
// sweep may remove. A hyphenated UUID is not one.
bool is_managed_output_file_name(std::string_view file_name);

// "codex-command-outputs/<32 lower-case hex digits of a new v4 UUID>.output".
std::string new_relative_path();

} // namespace tovalo::agents::codex::command_output::storage::paths
