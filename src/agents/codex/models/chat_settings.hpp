// Making a session's stored model and reasoning effort valid for the Codex
// model catalog. Every session is reconciled once; afterwards a call only
// fills a missing pair and otherwise checks the stored one without changing
// it. Callers hold the chat-settings authority lock for the whole call.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "chat/chat_settings/reconciliation.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_model_option.hpp"
#include "runtime/chat_settings.hpp"
#include "runtime/session.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::models::chat_settings {

// The session as stored afterwards. `imported`: a pair handed in (the
// settings of a Codex thread being attached); `runtime`: the session's Codex
// runtime, whose storage profile's remembered pair is the last fallback
// before the catalog's default.
platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings_with_catalog(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    std::optional<runtime::SessionChatSettingsPair> imported, auth::owned_runtime::AppOwnedCodexRuntime runtime,
    std::vector<runtime::ChatModelOption> catalog);

// A session linked to a Codex thread whose link is not "available" cannot be
// reconciled: VALIDATION_ERROR "Codex history for session '{}' is unavailable
// because its legacy storage is outside Tovalo". No link, or an available
// one, lets reconciliation go on; it never yields a pair of its own.
platform::async::Task<Result<void>> recover_session_imported_chat_settings(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id);

// Reconciles the session against the model list of its leased app-server;
// the lease ends before the answer, the authority is handed out held.
platform::async::Task<Result<commands::project::sessions::workspace::chat_settings::reconciliation::SessionWithAuthority>>
reconcile_session_chat_settings(std::shared_ptr<platform::shell::AppHandle> app, runtime::Session session);

} // namespace tovalo::agents::codex::models::chat_settings
