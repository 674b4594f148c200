// Whether a thread the app-server read may stand as a session of its own: it
// is the requested thread, no child agent thread, and of the given project.
// The check belongs to the attachment of existing Codex threads, which
// registers its AttachableThreadValidator in the application handle's shared
// state; until then the placeholder answers that it is not available yet.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::history::session_access::existing_sessions {

class AttachableThreadValidator {
public:
    virtual ~AttachableThreadValidator();
    // A blank or absent project directory is not compared.
    virtual Result<void> validate_attachable_protocol_thread(const nlohmann::json& thread,
                                                             std::string_view requested_thread_id,
                                                             const std::optional<std::string>& project_directory) = 0;
};

// Through the registered validator, else the placeholder.
Result<void> validate_attachable_protocol_thread(const platform::shell::AppHandle& app, const nlohmann::json& thread,
                                                 std::string_view requested_thread_id,
                                                 const std::optional<std::string>& project_directory);

} // namespace tovalo::agents::codex::history::session_access::existing_sessions
