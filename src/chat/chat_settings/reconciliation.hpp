// Chat settings reconciliation: a session is given, once, a model and
// reasoning effort that its agent's catalog accepts, stored and marked
// reconciled. The entry point hands the session out together with the held
// chat-settings authority. The session commands implement the reconciler
// (commands/project/sessions/workspace/chat_settings/reconciliation.hpp) and
// register it in the application handle's shared state at start-up; the
// agents and the outbox reach it through the lookup, which is defined with
// the outbox (chat/outbox/service/commands/submit/session_settings.cpp).
#pragma once

#include "chat/chat_settings/chat_settings_authority.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation {

inline constexpr std::string_view kReconcilerNotInitialized =
    "The session chat settings reconciler is not initialized.";

struct SessionWithAuthority {
    runtime::Session session;
    ChatSettingsAuthorityGuard authority;  // held until released or dropped
};

class SessionChatSettingsReconciler {
public:
    virtual ~SessionChatSettingsReconciler() = default;

    // Takes the authority lock, reconciles the session's chat settings and
    // returns the session as it stands under the lock, with the lock.
    virtual platform::async::Task<Result<SessionWithAuthority>> ensure_session_chat_settings_with_authority(
        std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) = 0;
};

// Through the registered reconciler; none registered: INTERNAL_ERROR
// kReconcilerNotInitialized.
platform::async::Task<Result<SessionWithAuthority>> ensure_session_chat_settings_with_authority(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id);

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation
