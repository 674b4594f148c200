// The Codex agent listing of one session: the agent threads below the
// session's linked thread, read through the app-server of the runtime that
// owns that thread, with their execution metadata completed. Codex sessions
// have no workflows.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "chat/contracts/models/agent_threads.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::child_threads {

using AgentThreads = std::vector<chat::contracts::models::AgentThread>;

// With the SettingsRepository of the application state.
platform::async::Task<Result<AgentThreads>> list_agent_threads(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string app_session_id);

// No threads, and no app-server leased, when the session's link has no thread
// or no absolute rollout path. Every step's failure fails the listing; the
// app-server lease ends with it on every path.
platform::async::Task<Result<AgentThreads>> list_agent_threads_for_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id);

// The runtime of the first source link of the base session that names the
// thread and a storage profile, when that profile id parses; else the
// storage-neutral chat runtime.
platform::async::Task<Result<auth::owned_runtime::AppOwnedCodexRuntime>> root_owning_runtime(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id, std::string thread_id);

// The agents below the thread that the app-server lists, then those linked
// through the base session's other history sources that it missed.
platform::async::Task<Result<AgentThreads>> agent_threads_below(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::shared_ptr<app_server::CodexAppServerClient> client, std::string base_session_id, std::string thread_id);

} // namespace tovalo::agents::codex::child_threads
