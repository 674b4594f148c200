// The turn runner's side of the last-used chat settings seam: the lookup of
// the registered recorder and the placeholder that stands in for it.
#include "commands/project/sessions/workspace/chat_settings/remembered.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered {

platform::async::Task<void> PlaceholderLastUsedChatSettingsRecorder::record_last_used_chat_settings_under_authority(
    std::shared_ptr<platform::shell::AppHandle>, ChatSettingsAuthorityGuard&, std::string model,
    std::string reasoning_effort) {
    LOG_DEBUG("app::commands::project::sessions::workspace::chat_settings::remembered",
              "Remembering the last used chat settings ({} / {}) is not available yet", model, reasoning_effort);
    co_return;
}

platform::async::Task<void> record_last_used_chat_settings_under_authority(
    std::shared_ptr<platform::shell::AppHandle> app, ChatSettingsAuthorityGuard& authority, std::string model,
    std::string reasoning_effort) {
    std::shared_ptr<LastUsedChatSettingsRecorder> recorder;
    if (app) recorder = app->try_state<LastUsedChatSettingsRecorder>();
    if (!recorder) recorder = std::make_shared<PlaceholderLastUsedChatSettingsRecorder>();
    co_await recorder->record_last_used_chat_settings_under_authority(std::move(app), authority, std::move(model),
                                                                      std::move(reasoning_effort));
}

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered
