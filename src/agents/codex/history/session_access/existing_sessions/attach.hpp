// Attaching a Codex thread that already exists to a new app session: the
// thread is read from the active profile's app-server, checked, and bound to
// the session together with its exact JSONL rollout file and the session's
// profile route. The rollout repair answers with the same record.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::history::session_access::existing_sessions {

// {"profileId", "nativeSessionId"}, in that order.
struct CodexAttachExistingSessionResult {
    std::string profile_id;
    std::string native_session_id;

    bool operator==(const CodexAttachExistingSessionResult&) const = default;
};
std::string to_json_text(const CodexAttachExistingSessionResult& result);

// The thread id is trimmed before every use. The link and the route are
// written in one transaction under the history source registry lock and the
// session's history source boundary, both taken only after the chat-settings
// authority lock (held while the session's model pair is reconciled with the
// profile's catalog) was released. The session is named from the thread's
// name or preview last: that failure is returned although the link is stored.
platform::async::Task<Result<CodexAttachExistingSessionResult>> attach_existing_codex_app_server_session_to_app_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::optional<std::string> project_directory);

} // namespace tovalo::agents::codex::history::session_access::existing_sessions
