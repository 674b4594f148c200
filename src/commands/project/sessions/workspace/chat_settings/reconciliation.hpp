// The session commands' chat settings reconciler: the implementation that
// the program registers for the seam of chat/chat_settings/reconciliation.hpp,
// and the reads it is built from.
#pragma once

#include "chat/chat_settings/reconciliation.hpp"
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
