// Direct input always goes to the root thread of an agent tree: a send aimed
// at a child agent thread is moved to that thread's root, the child's owner
// claim is released, and the session's stale link to the child is repaired.
#pragma once

#include "agents/codex/app_server/types/turn_requests.hpp"
#include "agents/codex/turns/lifecycle/thread_owners.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::direct_input {

inline constexpr std::string_view kDirectInputLogTarget =
    "app::agents::codex::turns::lifecycle::goal_continuations::direct_input";

struct DirectInputThread {
    // A new thread, the requested one, or its root.
    std::string thread_id;
    // With the root thread's id when redirected.
    app_server::types::turn_requests::CodexAppServerTurnRequest request;
    bool redirected = false;
};

// Opens the thread the request names, or its root when it names a child
// thread (no lookup without a thread id or with an exact rollout path).
// `owner` is the run's claim, released when the input is redirected. A failed
// link repair is only logged; the error's display text otherwise.
platform::async::Task<std::expected<DirectInputThread, std::string>> open_root_thread_for_direct_input(
    std::string session_id, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::shared_ptr<db_utils::SettingsRepository> settings,
    app_server::types::turn_requests::CodexAppServerTurnRequest request,
    std::optional<thread_owners::CodexThreadOwnerGuard>& owner);

// Moves the session's available link from the child thread to the root, under
// the session's restart history lock; CONFLICT when the row changed meanwhile.
platform::async::Task<Result<void>> repair_app_server_root_thread_mapping(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string child_thread_id,
    std::string root_thread_id);

} // namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::direct_input
