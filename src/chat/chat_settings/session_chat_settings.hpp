// A session whose stored chat settings have been reconciled under the
// chat-settings authority lock. The session commands own the work and
// register their implementation in the application handle's shared state at
// start-up. The goal run in the core library calls it, so the lookup is
// defined there (agents/codex/goals/session_chat_settings.cpp).
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::sessions {

inline constexpr std::string_view kSessionChatSettingsEnsurerNotInitialized =
    "The session chat settings reconciler is not initialized.";

class SessionChatSettingsEnsurer {
public:
    virtual ~SessionChatSettingsEnsurer() = default;

    // Takes the chat-settings authority lock, reconciles the base session's
    // stored chat settings, and returns the session as stored then.
    virtual platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings(
        std::shared_ptr<platform::shell::AppHandle> app, std::string base_session_id) = 0;
};

// Through the registered implementation; none registered: INTERNAL_ERROR
// kSessionChatSettingsEnsurerNotInitialized.
platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings(
    std::shared_ptr<platform::shell::AppHandle> app, std::string base_session_id);

} // namespace tovalo::commands::project::sessions
