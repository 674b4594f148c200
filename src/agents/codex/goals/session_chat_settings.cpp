// The goal run's side of the session chat settings seam: the lookup of the
// registered implementation and the placeholder that stands in for it.
#include "commands/project/sessions/session_chat_settings.hpp"

#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::commands::project::sessions {

platform::async::Task<Result<runtime::Session>> PlaceholderSessionChatSettingsEnsurer::ensure_session_chat_settings(
    std::shared_ptr<platform::shell::AppHandle>, std::string) {
    co_return Err(AppError::not_implemented(std::string(kEnsureSessionChatSettingsUnavailable)));
}

platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings(
    std::shared_ptr<platform::shell::AppHandle> app, std::string base_session_id) {
    std::shared_ptr<SessionChatSettingsEnsurer> ensurer;
    if (app) ensurer = app->try_state<SessionChatSettingsEnsurer>();
    if (!ensurer) ensurer = std::make_shared<PlaceholderSessionChatSettingsEnsurer>();
    auto session = co_await ensurer->ensure_session_chat_settings(std::move(app), std::move(base_session_id));
    co_return session;
}

} // namespace tovalo::commands::project::sessions
