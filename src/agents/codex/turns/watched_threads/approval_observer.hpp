// The app-server subscription a watched thread's follower reads from, and
// the proof that the thread belongs to the session: its ancestry reaches the
// same root as the session's linked Codex thread.
#pragma once

#include "agents/codex/app_server/types/notifications.hpp"
#include "chat/approvals/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::turns::watched_threads::approval_observer {

inline constexpr std::chrono::seconds kWatchedRootLookupLimit{10};

// Holds no lease: the one taken to build it is released before it is handed out.
struct WatchedThreadSource {
    std::string root_thread_id;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    platform::async::BroadcastReceiver<app_server::types::notifications::CodexAppServerNotification> notifications;
    platform::async::BroadcastReceiver<chat::approvals::models::ChatApprovalEvent> approvals;
};

// Leases the session's app-server, subscribes to its notifications and
// approval events before any check, then verifies the thread's root.
platform::async::Task<Result<WatchedThreadSource>> prepare_watched_thread_source(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id);

// The thread's root, looked up within 10 seconds.
platform::async::Task<Result<std::string>> verified_watched_thread_root(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::string thread_id);

// The session's linked thread has the same root.
platform::async::Task<Result<void>> verify_watched_thread_root_matches_session(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::shared_ptr<platform::shell::AppHandle> app,
    std::string app_session_id, std::string thread_id, std::string root_thread_id);

Result<void> ensure_matching_root(std::string_view thread_id, std::string_view app_session_id,
                                  std::string_view linked_root_thread_id, std::string_view root_thread_id);

} // namespace tovalo::agents::codex::turns::watched_threads::approval_observer
