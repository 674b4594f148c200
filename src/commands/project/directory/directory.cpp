/*
 * Wraps a project directory in a link event and emits it through the app handle, passing the text
 * on without normalizing or checking it.
 */
#include "commands/project/directory/directory.hpp"

#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::project::directory {

std::expected<void, std::string> broadcast_project_directory_changed_command(platform::shell::AppHandle& app,
                                                                             const std::string& project_directory) {
    const nlohmann::json event = {{"type", "project-directory-updated"},
                                  {"payload", {{"projectDirectory", project_directory}}},
                                  // "local" keeps it eligible for the relay, which drops "remote" ones.
                                  {"relayOrigin", "local"}};
    auto emitted = app.emit("device-link-event", event);
    // The error becomes plain text here because the command handler answers this failure as a
    // string, not as a serialized AppError.
    if (!emitted) return std::unexpected(fmt::format("emit failed: {}", emitted.error().to_string()));
    return {};
}

} // namespace tovalo::commands::project::directory
