// The last used chat settings: the model and reasoning effort of the last
// accepted turn, remembered while the chat-settings authority is held. The
// recorder is found in the application handle's shared state; until the
// session commands register theirs, a placeholder does nothing and logs at
// debug level. The Codex turn runner in the core library calls it, so the
// placeholder and the lookup are defined there
// (agents/codex/turns/lifecycle/runner/remembered_chat_settings.cpp).
#pragma once

#include "commands/project/sessions/chat_settings_authority.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered {

class LastUsedChatSettingsRecorder {
public:
    virtual ~LastUsedChatSettingsRecorder() = default;

    // Called while `authority` is held; the outcome is the recorder's own
    // (callers do not inspect it).
    virtual platform::async::Task<void> record_last_used_chat_settings_under_authority(
        std::shared_ptr<platform::shell::AppHandle> app, ChatSettingsAuthorityGuard& authority, std::string model,
        std::string reasoning_effort) = 0;
};

// Stands in until the session commands are built.
class PlaceholderLastUsedChatSettingsRecorder final : public LastUsedChatSettingsRecorder {
public:
    platform::async::Task<void> record_last_used_chat_settings_under_authority(
        std::shared_ptr<platform::shell::AppHandle> app, ChatSettingsAuthorityGuard& authority, std::string model,
        std::string reasoning_effort) override;
};

// Through the registered recorder, else the placeholder.
platform::async::Task<void> record_last_used_chat_settings_under_authority(
    std::shared_ptr<platform::shell::AppHandle> app, ChatSettingsAuthorityGuard& authority, std::string model,
    std::string reasoning_effort);

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered
