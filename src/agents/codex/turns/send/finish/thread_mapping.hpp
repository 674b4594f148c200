// The link of an app session to the Codex thread its send or goal run worked
// on, written once the app-server has opened or created the thread. A link
// never moves to another thread, profile or rollout file, and a thread that
// another session of the same profile links stays with that session.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::sql {
class Pool;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::turns::send::finish::outcomes {

inline constexpr std::string_view kThreadLinkNeedsProfile = "Active Codex profile is required to create a new thread link";
inline constexpr std::string_view kThreadLinkRemapRefused =
    "Refusing to remap app session '{}' to a different Codex JSONL";
inline constexpr std::string_view kThreadWithoutAbsoluteRolloutPath = "Codex thread '{}' has no absolute rollout path";

// `label` names what was sent ("send", "goal run"). With `redirected` (a send
// moved from a child thread to the root thread) a failed write is only logged;
// a missing profile, the ownership check and the thread read still fail.
platform::async::Task<std::expected<void, std::string>> persist_app_server_thread_mapping(
    std::shared_ptr<platform::sql::Pool> pool, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::string app_session_id, std::string profile_id, std::string thread_id, std::string label, bool redirected);

} // namespace tovalo::agents::codex::turns::send::finish::outcomes
