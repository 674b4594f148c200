// Naming a session after the conversation it was created from, while its
// title is still a placeholder. The session commands own the work and
// register their implementation in the application handle's shared state at
// start-up (lifecycle/create_session.hpp). The attachment of an existing Codex
// thread and the Claude binding in the core library call it, so the lookup is
// defined there (agents/codex/history/session_access/existing_sessions/conversation_naming.cpp).
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::sessions::lifecycle {

inline constexpr std::string_view kConversationSessionNamerNotInitialized =
    "The session naming is not initialized.";

class ConversationSessionNamer {
public:
    virtual ~ConversationSessionNamer() = default;

    // Names the session after the first line of `title` while its title is
    // still a placeholder; no title, or a title the user chose, changes nothing.
    virtual platform::async::Task<Result<void>> name_session_from_conversation(
        std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
        std::optional<std::string> title) = 0;
};

// Through the registered implementation; none registered: INTERNAL_ERROR
// kConversationSessionNamerNotInitialized.
platform::async::Task<Result<void>> name_session_from_conversation(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::string app_session_id,
                                                                   std::optional<std::string> title);

} // namespace tovalo::commands::project::sessions::lifecycle
