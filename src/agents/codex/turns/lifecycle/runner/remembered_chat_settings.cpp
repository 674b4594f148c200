// The run code's side of the last-used chat settings seam: the lookup of the
// recorder that the session commands register.
#include "chat/chat_settings/remembered.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered {

// Hands a run's chat settings to the recorder held in the application's state and waits until that
// recorder is done. With a null application handle, or with no recorder in the state, it logs a
// warning that names the scope and returns normally, so the caller sees no error. The guard comes
// in by reference and must therefore outlive this task.
platform::async::Task<void> record_last_used_chat_settings_under_authority(
    std::shared_ptr<platform::shell::AppHandle> app, ChatSettingsAuthorityGuard& authority,
    runtime::SessionChatSettingsPair pair, db_utils::ChatSettingsScope scope) {
    std::shared_ptr<LastUsedChatSettingsRecorder> recorder;
    if (app) recorder = app->try_state<LastUsedChatSettingsRecorder>();
    if (!recorder) {
        LOG_WARN("app::commands::project::sessions::workspace::chat_settings::remembered",
                 "Could not save last-used chat settings for {}: the recorder is not initialized",
                 scope.debug_string());
        co_return;
    }
    co_await recorder->record_last_used_chat_settings_under_authority(std::move(app), authority, std::move(pair),
                                                                      std::move(scope));
}

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered
