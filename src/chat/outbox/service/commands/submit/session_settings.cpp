// The outbox's side of the session chat-settings seam: the lookup of the
// registered reconciler and the placeholder that stands in for it.
#include "commands/project/sessions/workspace/chat_settings/reconciliation.hpp"

#include "platform/async/runtime.hpp"

#include <utility>

namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation {

platform::async::Task<Result<SessionWithAuthority>>
PlaceholderSessionChatSettingsReconciler::ensure_session_chat_settings_with_authority(
    std::shared_ptr<platform::shell::AppHandle>, std::string) {
    co_return Err(AppError::not_implemented(std::string(kReconciliationUnavailable)));
}

platform::async::Task<Result<SessionWithAuthority>> ensure_session_chat_settings_with_authority(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    std::shared_ptr<SessionChatSettingsReconciler> reconciler = app->try_state<SessionChatSettingsReconciler>();
    if (!reconciler) reconciler = std::make_shared<PlaceholderSessionChatSettingsReconciler>();
    auto session = co_await reconciler->ensure_session_chat_settings_with_authority(std::move(app),
                                                                                  std::move(session_id));
    co_return session;
}

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation
