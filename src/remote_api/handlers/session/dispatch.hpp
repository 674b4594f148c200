// The "session" namespace of the remote API: how a mobile client lists,
// orders, reads, creates, changes and removes the desktop's sessions, repairs
// sessions whose worktree vanished and shares a session's task history. Every
// handler calls the service the desktop interface's own command calls; what
// is the remote API's own is the method table, the params records, the checks
// and their order, paging and ordering, and the shape of the answers.
#pragma once

#include "platform/async/held_for_work.hpp"
#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>

namespace tovalo::remote_api::handlers::session {

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

inline constexpr std::uint32_t kDefaultSessionListLimit = 100;
inline constexpr std::uint32_t kMaxSessionListLimit = 500;
inline constexpr std::size_t kProjectSummarySessionLimit = 5;
inline constexpr std::int64_t kMaxHistoryWindow = 100;

// The namespace's rows of the remote methods' table (remote_methods.hpp):
// whole names, exactly; a name outside them answers -32601 "Method not
// found: {method}" without the params being looked at.
platform::async::Task<DispatchResult> dispatch(RpcRequest request, AppPtr app);

// ---- the handlers, each decoding its own params ----

platform::async::Task<DispatchResult> handle_session_list(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_session_list_recent(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_session_list_projects(AppPtr app);
platform::async::Task<DispatchResult> handle_session_get(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_session_get_active(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_session_create(AppPtr app, nlohmann::json params,
                                                            std::shared_ptr<platform::async::HeldForWork> held = nullptr);
platform::async::Task<DispatchResult> handle_session_duplicate(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_session_update(AppPtr app, nlohmann::json params,
                                                            std::shared_ptr<platform::async::HeldForWork> held = nullptr);
platform::async::Task<DispatchResult> handle_session_delete(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_session_recover_missing_workspaces(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_session_get_history_state(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_session_sync_history_state(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_session_merge_history_state(AppPtr app, nlohmann::json params);

} // namespace tovalo::remote_api::handlers::session
