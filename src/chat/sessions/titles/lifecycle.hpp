// Titles of new sessions: when the first message of a session with a
// placeholder title is sent, the session at once gets a provisional title
// made from it, and a background task asks its agent for a generated one. At
// most one generation per base session runs at a time; nothing here fails its
// caller (failures are logged and written to the error log).
#pragma once

#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::sessions::titles::lifecycle {

inline constexpr std::string_view kTitleGenerationErrorContext = "session_title_generation";

// Sets the provisional title and starts the generation while the session
// still has a default name as a placeholder title.
platform::async::Task<void> schedule_session_title_generation(std::shared_ptr<platform::shell::AppHandle> app,
                                                              std::string session_id, std::string message_text);

// Starts the generation detached on the shared runtime; the base session's
// in-flight mark is removed when it ends.
void spawn_title_generation(std::string base_session_id, std::string source, std::string provisional_title,
                            std::shared_ptr<platform::shell::AppHandle> app);

// Whether a generation is scheduled or running for the base session.
bool title_generation_in_flight(std::string_view base_session_id);

} // namespace tovalo::chat::sessions::titles::lifecycle
