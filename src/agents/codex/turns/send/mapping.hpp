// The Codex target of a send: which thread the message continues, under which
// sign-in profile and from which exact history file, and whether that file
// travels with the thread or the thread is resumed by its id alone. Failures
// are plain texts (an error value becomes its display text); the callers
// decide what they mean for the send.
#pragma once

#include "agents/codex/session/mapping.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::agents::codex::auth::owned_runtime {
struct AppOwnedCodexRuntime;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::turns::send::mapping {

using session::mapping::CodexSessionMappingResolution;

inline constexpr std::string_view kNoLinkedRootThread =
    "Session '{}' has no linked Codex root thread. Start a new chat without threadId.";
inline constexpr std::string_view kThreadSourceMissing =
    "Codex source is missing: thread '{}' needs an explicit JSONL attachment";

struct ResolvedSendMapping {
    std::optional<std::string> codex_thread_id;  // none: the send starts a new thread
    std::optional<std::string> profile_id;       // only for an "available" link
    std::optional<std::string> rollout_path;     // the thread's exact JSONL history file
    bool fresh_thread = true;                    // exactly when there is no thread id

    bool operator==(const ResolvedSendMapping&) const = default;
};

using SendMappingResolution = std::expected<ResolvedSendMapping, std::string>;

// The resolution's profile id when its status is exactly "available".
std::optional<std::string> available_profile_id(const CodexSessionMappingResolution& resolution);
// The resolution's thread and rollout path, its available profile, and a
// fresh thread exactly when it has no thread id.
ResolvedSendMapping resolve_send_mapping_from_read_resolution(CodexSessionMappingResolution resolution);

// The mapping of the session's base session. An explicit thread id counts
// only when it is not blank and is compared trimmed: the root thread, or a
// thread with a recorded history source of the base session.
platform::async::Task<SendMappingResolution> resolve_send_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> explicit_thread_id);

// Keeps the rollout path when it lies outside the runtime's own Codex folders
// (an exact external source) or the thread keeps legacy history; drops it for
// paginated history, which the thread resumes by id. One "thread/read" at most.
platform::async::Task<SendMappingResolution> resolve_send_history_route(
    ResolvedSendMapping mapping, const auth::owned_runtime::AppOwnedCodexRuntime& runtime,
    app_server::CodexAppServerClient& client);

// True when the route names a rollout path that the runtime does not own.
bool send_history_route_is_external_exact_source(const auth::owned_runtime::AppOwnedCodexRuntime& runtime,
                                                 const ResolvedSendMapping& route);

} // namespace tovalo::agents::codex::turns::send::mapping
