// What a Codex send prepares before it reaches the app-server: the project
// directory the turn works in.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::turns::send::preparation {

// The requested directory trimmed when it is not blank, else the one stored
// for the session's base session; none for a missing session, a failed read
// or a blank stored directory. Never fails.
platform::async::Task<std::optional<std::string>> resolve_send_project_directory(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    std::optional<std::string> requested_project_directory);

} // namespace tovalo::agents::codex::turns::send::preparation
