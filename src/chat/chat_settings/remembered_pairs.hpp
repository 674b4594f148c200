// The remembered pair of a scope (Claude, or one Codex profile) as the pair of
// a session that has none yet: kept while the catalog still accepts it, else
// the catalog's default. Only reads; the stored value is never changed here,
// even when it is unreadable or refused. Synchronous (it reads the settings):
// asynchronous callers run it on the blocking pool. Header-only, so that the
// Codex chat-settings fix-up in the core library follows the same rule.
#pragma once

#include "chat/chat_settings/catalog.hpp"
#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"
#include "platform/log/log.hpp"
#include "runtime/chat_model_option.hpp"
#include "runtime/chat_settings.hpp"

#include <string_view>
#include <vector>

namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered {

inline constexpr std::string_view kRememberedLogTarget =
    "app::commands::project::sessions::workspace::chat_settings::remembered";

inline Result<runtime::SessionChatSettingsPair> resolve_saved_or_default_chat_pair(
    const db_utils::SettingsRepository& settings, const db_utils::ChatSettingsScope& scope,
    const std::vector<runtime::ChatModelOption>& options) {
    auto saved = settings.get_last_used_chat_settings(scope);
    if (!saved) {
        LOG_WARN(kRememberedLogTarget, "Unreadable last-used chat settings for {}: {}", scope.debug_string(),
                 saved.error().to_string());
    } else if (*saved) {
        const auto& pair = **saved;
        auto accepted = catalog::resolve_catalog_chat_pair(options, pair.model, pair.reasoning_effort);
        if (accepted) return pair;
        LOG_WARN(kRememberedLogTarget, "Unavailable last-used chat settings for {}: {}", scope.debug_string(),
                 accepted.error().to_string());
    }
    return catalog::default_catalog_chat_pair(options);
}

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::remembered
