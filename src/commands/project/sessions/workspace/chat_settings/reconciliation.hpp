// A session with its chat settings reconciled, handed out together with the
// held chat-settings authority. The reconciler is found in the application
// handle's shared state; until the session commands register theirs, a
// placeholder answers that it is not available yet. The outbox in the core
// library calls it, so the placeholder and the lookup are defined there
// (chat/outbox/service/commands/submit/session_settings.cpp).
#pragma once

#include "commands/project/sessions/chat_settings_authority.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation {

inline constexpr std::string_view kReconciliationUnavailable =
    "Reconciling a session's chat settings is not available yet.";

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

// Stands in until the session commands are built.
class PlaceholderSessionChatSettingsReconciler final : public SessionChatSettingsReconciler {
public:
    platform::async::Task<Result<SessionWithAuthority>> ensure_session_chat_settings_with_authority(
        std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) override;
};

// Through the registered reconciler, else the placeholder.
platform::async::Task<Result<SessionWithAuthority>> ensure_session_chat_settings_with_authority(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id);

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation
