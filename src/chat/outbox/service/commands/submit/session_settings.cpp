// The lookup of the reconciler that the session commands register.
#include "chat/chat_settings/reconciliation.hpp"

#include "platform/async/runtime.hpp"

#include <utility>

namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation {

// Forwards to the reconciler kept in the app's state. A null app and an app without a registered
// reconciler end alike, in an internal error.
platform::async::Task<Result<SessionWithAuthority>> ensure_session_chat_settings_with_authority(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    std::shared_ptr<SessionChatSettingsReconciler> reconciler;
    if (app) reconciler = app->try_state<SessionChatSettingsReconciler>();
    if (!reconciler) co_return Err(AppError::internal_error(std::string(kReconcilerNotInitialized)));
    // The local pointer keeps the reconciler alive across the await; app is moved only now, after
    // the lookup has used it.
    auto session = co_await reconciler->ensure_session_chat_settings_with_authority(std::move(app),
                                                                                  std::move(session_id));
    co_return session;
}

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::reconciliation
