// A session whose stored chat settings have been made canonical under the
// chat-settings authority lock. The session commands own the work; they find
// their implementation in the application handle's shared state. Until they
// register one, a placeholder answers that it is not available yet. The goal
// run in the core library calls it, so the placeholder and the lookup are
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

inline constexpr std::string_view kEnsureSessionChatSettingsUnavailable =
    "Making a session's chat settings canonical is not available yet.";

class SessionChatSettingsEnsurer {
public:
    virtual ~SessionChatSettingsEnsurer() = default;

    // Takes the chat-settings authority lock, makes the base session's stored
    // chat settings canonical, and returns the session as stored then.
    virtual platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings(
        std::shared_ptr<platform::shell::AppHandle> app, std::string base_session_id) = 0;
};

// Stands in until the session commands are built.
class PlaceholderSessionChatSettingsEnsurer final : public SessionChatSettingsEnsurer {
public:
    platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings(
        std::shared_ptr<platform::shell::AppHandle> app, std::string base_session_id) override;
};

// Through the registered implementation, else the placeholder.
platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings(
    std::shared_ptr<platform::shell::AppHandle> app, std::string base_session_id);

} // namespace tovalo::commands::project::sessions
