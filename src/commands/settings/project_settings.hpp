// The page's project directory state: the selected directory, the directory
// history in the user's order, the disconnected directories, and the active
// session of each project (read here; written in active_session.hpp). Every
// directory that leaves these commands is in its identity form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::settings {

inline constexpr std::string_view kProjectDirectoryKey = "global.project_directory";
inline constexpr std::string_view kDisconnectedProjectDirectoriesKey = "global.disconnected_project_dirs";

// Each entry in its identity form; blank entries and later repeats of an
// identity form are dropped; the order is kept. Never fails.
std::vector<std::string> normalize_project_directories(std::vector<std::string> directories);

void register_project_settings_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::settings
