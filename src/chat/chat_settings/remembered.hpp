// Remembered chat settings: the last model and reasoning effort used per
// scope (Claude, or one Codex sign-in profile), written while the
// chat-settings authority is held, and the access mode a new session gets.
// The run code of both agents in the core library records through the
// recorder that the session commands register in the application handle's
// shared state at start-up; its lookup is defined there
// (agents/codex/turns/lifecycle/runner/remembered_chat_settings.cpp).
#pragma once

#include "chat/chat_settings/chat_settings_authority.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_agent.hpp"
#include "runtime/chat_settings.hpp"
#include "runtime/session.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::db_utils {
class SessionRepository;
}

namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered {

class LastUsedChatSettingsRecorder {
public:
    virtual ~LastUsedChatSettingsRecorder() = default;

    // Called while `authority` is held; never fails (a failure is the
    // recorder's own to log).
    virtual platform::async::Task<void> record_last_used_chat_settings_under_authority(
        std::shared_ptr<platform::shell::AppHandle> app, ChatSettingsAuthorityGuard& authority,
        runtime::SessionChatSettingsPair pair, db_utils::ChatSettingsScope scope) = 0;
};

// Through the registered recorder; none registered: a warning, nothing stored.
platform::async::Task<void> record_last_used_chat_settings_under_authority(
    std::shared_ptr<platform::shell::AppHandle> app, ChatSettingsAuthorityGuard& authority,
    runtime::SessionChatSettingsPair pair, db_utils::ChatSettingsScope scope);

// ---- the session commands' own (tovalo_app) ----

// The recorder the program registers: the pair as the scope's
// "chat.last_used_pair." setting; a failure is logged as "Could not save
// last-used chat settings for {}: {}".
class SettingsLastUsedChatSettingsRecorder final : public LastUsedChatSettingsRecorder {
public:
    platform::async::Task<void> record_last_used_chat_settings_under_authority(
        std::shared_ptr<platform::shell::AppHandle> app, ChatSettingsAuthorityGuard& authority,
        runtime::SessionChatSettingsPair pair, db_utils::ChatSettingsScope scope) override;
};

// A pair the user chose for `session`, remembered under the scope of its
// agent: Claude, or the Codex profile selected for agent chats (none selected:
// nothing is remembered). Never fails.
platform::async::Task<void> record_selected_chat_settings_under_authority(
    std::shared_ptr<platform::shell::AppHandle> app, ChatSettingsAuthorityGuard& authority,
    const runtime::Session& session, runtime::SessionChatSettingsPair pair);

// Stores `mode` as the access mode chosen for new sessions of `agent`.
platform::async::Task<Result<void>> save_chosen_access_mode_under_authority(
    std::shared_ptr<db_utils::SettingsRepository> settings, ChatSettingsAuthorityGuard& authority,
    runtime::ChatAgent agent, runtime::ChatAccessMode mode);

// The access mode of a new session of `agent`: the chosen one, else that of
// the agent's latest updated session, else "full-auto". A stored value that
// is not a wire name fails with DATABASE_ERROR (no fallback). Reads only.
platform::async::Task<Result<runtime::ChatAccessMode>> new_session_access_mode(
    std::shared_ptr<db_utils::SessionRepository> sessions, std::shared_ptr<db_utils::SettingsRepository> settings,
    runtime::ChatAgent agent);

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered
