// The "run" namespace of the remote API: how a mobile client reads and steers
// the conversations of the desktop. Every handler calls the service the
// desktop interface's own command calls (the run registry and its
// cancellation, the chat loads, the outbox, the agent dispatch's listings,
// previews, command output reads and approvals, the model list, the context
// usage store, the guarded link preview, the text improvement); what is the
// remote API's own is the
// method table, the params records, the checks and their order, the size
// bound of the timeline answers and the shape of the answers.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/types.hpp"
#include "runtime/session.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::run {

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using VoidResult = std::expected<void, RpcError>;

// The compact JSON text of a timeline answer may not be longer than this.
inline constexpr std::size_t kMaxChatResponseBytes = 8'388'608;
// What the remote API lets through; the loads themselves take 1 to 100.
inline constexpr std::uint32_t kMaxRemoteChatPageSize = 640;
inline constexpr std::size_t kMaxReconcileTargets = 16;
inline constexpr std::size_t kMaxReconcileOutboxEntries = 256;

// The namespace's rows of the remote methods' table (remote_methods.hpp):
// whole names, exactly; a name outside them answers -32601 "Method not
// found: {method}" without the params being looked at.
platform::async::Task<DispatchResult> dispatch(RpcRequest request, AppPtr app);

// ---- checks the run methods share ----

// The session (by its base id) exists and belongs to the project directory
// by the one project identity rule. -32602 "projectDirectory cannot be
// blank" (before any read), "Unknown appSessionId/sessionId: {id as passed}",
// "Session '{base id}' does not belong to projectDirectory '{trimmed}'".
platform::async::Task<VoidResult> validate_session_project_directory(AppPtr app, std::string session_id,
                                                                     std::string project_directory);
// The base session of `session_id` (used as given, not trimmed) exists;
// -32602 "Unknown appSessionId: {id as passed}" otherwise.
platform::async::Task<VoidResult> validate_session_exists(AppPtr app, std::string session_id);
// The stored row of the id's base session, none when there is none.
platform::async::Task<std::expected<std::optional<runtime::Session>, RpcError>> read_base_session(
    AppPtr app, std::string session_id);
// 1 to 640; -32602 "pageSize must be between 1 and 640" otherwise.
std::expected<std::uint32_t, RpcError> validate_chat_timeline_page_size(std::uint32_t page_size);
// The number of bytes of `value` written as compact JSON, counted without
// building the text.
std::size_t compact_json_size(const nlohmann::json& value);
// RpcError::timeline_snapshot_too_large() above kMaxChatResponseBytes.
VoidResult validate_chat_response_size(const nlohmann::json& value);

// Milliseconds since the Unix epoch by the wall clock; a clock before 1970 gives 0.
std::int64_t now_ms();

// ---- the handlers ----

platform::async::Task<DispatchResult> handle_run_list(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_run_get(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_run_cancel(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_run_delete(AppPtr app, nlohmann::json params);

// The loads read their deletions' texts with `held` (the call's relay
// permit) put down while they wait for the workspace's lane or its git.
platform::async::Task<DispatchResult> handle_chat_load(AppPtr app, nlohmann::json params,
                                                       std::shared_ptr<platform::async::HeldForWork> held);
platform::async::Task<DispatchResult> handle_chat_load_page_before(AppPtr app, nlohmann::json params,
                                                                   std::shared_ptr<platform::async::HeldForWork> held);
platform::async::Task<DispatchResult> handle_chat_load_thread(AppPtr app, nlohmann::json params,
                                                              std::shared_ptr<platform::async::HeldForWork> held);
platform::async::Task<DispatchResult> handle_chat_load_thread_page_before(
    AppPtr app, nlohmann::json params, std::shared_ptr<platform::async::HeldForWork> held);
platform::async::Task<DispatchResult> handle_chat_reconcile_sessions(
    AppPtr app, nlohmann::json params, std::shared_ptr<platform::async::HeldForWork> held);
platform::async::Task<DispatchResult> handle_chat_existing_sessions(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_chat_preview_existing_session(
    AppPtr app, nlohmann::json params, std::shared_ptr<platform::async::HeldForWork> held);
platform::async::Task<DispatchResult> handle_chat_agent_threads(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_chat_model_options(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_context_usage(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_chat_fetch_web_page_markdown_preview(nlohmann::json params);
platform::async::Task<DispatchResult> handle_chat_outbox_load(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_chat_outbox_submit(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_chat_outbox_remove(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_chat_outbox_reorder(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_chat_outbox_stop_and_send_now(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_chat_command_output_read(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_chat_resolve_approval(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_improve_text(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_explainer_start(AppPtr app, nlohmann::json params,
                                                             std::shared_ptr<platform::async::HeldForWork> held = nullptr);
platform::async::Task<DispatchResult> handle_explainer_cancel(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_explainer_list(AppPtr app, nlohmann::json params);

} // namespace tovalo::remote_api::handlers::run
