// Re-pointing a session's Codex link at its rollout file after the file
// moved. The new file must hold the link's own thread and belong to the
// session's project; every running app-server forgets the thread's old
// source first, and the row changes only while it still holds what was read
// (a link changed meanwhile by anyone is never overwritten). The profile and
// thread never change, and a link that waits for its profile keeps waiting.
#pragma once

#include "agents/codex/history/session_access/existing_sessions/attach.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::session::linked_rollout_repair {

using history::session_access::existing_sessions::CodexAttachExistingSessionResult;

// The text unchanged (not trimmed) when it has content; else VALIDATION_ERROR `message`.
Result<std::string> required_linked_repair_value(const std::optional<std::string>& text, std::string_view message);

// Under the outbox start/cancel scope of the session's base session, then
// the history source registry lock, then the link owner's history source
// boundary, released in the opposite order. "profileId" is the link's
// profile as stored, "nativeSessionId" the thread read from the new file.
platform::async::Task<Result<CodexAttachExistingSessionResult>> repair_linked_rollout(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string rollout_path);

} // namespace tovalo::agents::codex::session::linked_rollout_repair
