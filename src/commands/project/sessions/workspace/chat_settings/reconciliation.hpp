// Chat settings reconciliation: a session is given, once, a model and
// reasoning effort that its agent's catalog accepts, stored and marked
// reconciled. The entry point hands the session out together with the held
// chat-settings authority. The session commands register the reconciler in
// the application handle's shared state at start-up; the outbox in the core
// library reaches it through the lookup, which is defined there
// (chat/outbox/service/commands/submit/session_settings.cpp).
#pragma once

#include "chat/chat_settings/chat_settings_authority.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::db_utils {
class SessionRepository;
}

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

// ---- the session commands' own (tovalo_app) ----

// The reconciler the program registers.
class StoredSessionChatSettingsReconciler final : public SessionChatSettingsReconciler {
public:
    platform::async::Task<Result<SessionWithAuthority>> ensure_session_chat_settings_with_authority(
        std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) override;
};

// The session with its chat settings reconciled, the authority released at once.
platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id);

// True when the stored model and effort make a complete pair.
bool session_has_canonical_chat_pair(const runtime::Session& session);

// The session when its flag says reconciled and it has a canonical pair;
// none while it still needs reconciliation. Reads the database: call it on
// the blocking pool.
Result<std::optional<runtime::Session>> read_initialized_session_chat_settings(
    const db_utils::SessionRepository& sessions, std::string_view session_id);

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation
