// The goal run's side of the session chat settings seam: the lookup of the
// implementation that the session commands register.
#include "chat/chat_settings/session_chat_settings.hpp"

#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::commands::project::sessions {

platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings(
    std::shared_ptr<platform::shell::AppHandle> app, std::string base_session_id) {
    std::shared_ptr<SessionChatSettingsEnsurer> ensurer;
    if (app) ensurer = app->try_state<SessionChatSettingsEnsurer>();
    if (!ensurer) co_return Err(AppError::internal_error(std::string(kSessionChatSettingsEnsurerNotInitialized)));
    auto session = co_await ensurer->ensure_session_chat_settings(std::move(app), std::move(base_session_id));
    co_return session;
}

} // namespace tovalo::commands::project::sessions
