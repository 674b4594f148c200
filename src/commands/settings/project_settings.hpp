// The page's project directory state: the selected directory, the directory
// history in the user's order, the disconnected directories, and the active
// session of each project (read here; written in active_session.hpp). Every
// directory that leaves these commands is in its identity form.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::ipc {
class CommandRegistry;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::commands::settings {

inline constexpr std::string_view kProjectDirectoryKey = "global.project_directory";
inline constexpr std::string_view kDisconnectedProjectDirectoriesKey = "global.disconnected_project_dirs";

// Each entry in its identity form; blank entries and later repeats of an
// identity form are dropped; the order is kept. Never fails.
std::vector<std::string> normalize_project_directories(std::vector<std::string> directories);

// The most entries the project history keeps. The first entry is the top and
// the user's newest; a longer list loses its last entries. Far more projects
// than a user opens in years, and small enough that reading the whole list,
// as every remote "files" call does, stays cheap.
inline constexpr std::size_t kMaxProjectDirectoryHistoryEntries = 500;

// The longest entry the project history keeps, in bytes: a longer text is no
// path the system opens (PATH_MAX), and every project check reads each entry.
inline constexpr std::size_t kMaxProjectDirectoryBytes = 4096;

// The first kMaxProjectDirectoryHistoryEntries entries of those no longer than
// kMaxProjectDirectoryBytes.
std::vector<std::string> bounded_project_directory_history(std::vector<std::string> directories);

// The project's recorded active session id, trimmed; none when no row or a
// blank id. The project is keyed by the hash of the directory's identity form
// (empty text for a blank directory). DATABASE_ERROR "Failed to fetch project
// active session: {}".
platform::async::Task<Result<std::optional<std::string>>> get_active_session_id(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string project_directory);

void register_project_settings_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::settings
