// The read-only preview of an existing Codex thread before the user attaches
// it to a session: the newest window of its canonical history, read through
// the active Codex profile's app-server.
#pragma once

#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::history::session_access::existing_sessions {

inline constexpr std::string_view kCodexSessionIdRequired = "Codex session id is required";

// The trimmed thread id (VALIDATION_ERROR kCodexSessionIdRequired when blank)
// is read without its turns, checked as attachable, and its newest window of
// at most `page_size` entries built under the thread's restart history source
// boundary lock. The lease and the lock end with the preview on every path.
platform::async::Task<Result<::tovalo::chat::presentation::models::timeline_blocks::page::ChatLoadResult>>
preview_existing_codex_app_server_session(std::shared_ptr<platform::shell::AppHandle> app,
                                          std::optional<std::string> project_directory, std::string conversation_id,
                                          std::uint64_t page_size);

} // namespace tovalo::agents::codex::history::session_access::existing_sessions
