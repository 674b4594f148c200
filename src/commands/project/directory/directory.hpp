// Telling remote clients that the interface now shows another project
// directory. Touches no database; the directory goes out exactly as received.
#pragma once

#include <expected>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::directory {

// Emits "device-link-event" {"type":"project-directory-updated",
// "payload":{"projectDirectory"},"relayOrigin":"local"}; a refused emit is
// the text "emit failed: {}".
std::expected<void, std::string> broadcast_project_directory_changed_command(platform::shell::AppHandle& app,
                                                                             const std::string& project_directory);

} // namespace tovalo::commands::project::directory
