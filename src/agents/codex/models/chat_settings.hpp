// Making a session's stored model and reasoning effort valid for the Codex
// model catalog. Every session is reconciled once; afterwards a call only
// fills a missing pair and otherwise checks the stored one without changing
// it. Callers hold the chat-settings authority lock for the whole call.
#pragma once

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
// settings of a Codex thread being attached); `agent`: whose remembered pair
// is the last fallback.
platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings_with_catalog(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    std::optional<runtime::SessionChatSettingsPair> imported, std::optional<std::string> agent,
    std::vector<runtime::ChatModelOption> catalog);

} // namespace tovalo::agents::codex::models::chat_settings
