// Every read of a Codex session's saved history goes through a
// ChatHistoryReader: the app-server leased for that one read, how the thread's
// history is read (its exact rollout file or page by page by id), and the
// exact file when there is one. The builders here lease the reader and hand
// the four chat loads of the Codex timeline loaders to the history protocol:
// the newest window, the window around an anchor, the answer of a session
// that has no Codex history yet, and the page before a cursor. They read no
// session link themselves: the loaders resolve it and pass its profile and path.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "chat/presentation/messages/anchor/anchor.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::agents::codex::app_server::registry {
class CodexAppServerLease;
}
namespace tovalo::agents::codex::app_server::client::conversation::threads {
enum class CodexThreadHistoryMode;
}

namespace tovalo::agents::codex::history::session_access::chat::loading {

using ::tovalo::chat::presentation::messages::anchor::ChatTimelinePlace;
using ::tovalo::chat::presentation::models::timeline_blocks::page::ChatLoadResult;
using ::tovalo::chat::presentation::models::timeline_blocks::page::ChatTimelinePageResult;
using app_server::client::conversation::threads::CodexThreadHistoryMode;
using timeline::protocol::restart_reconciliation::RestartHistorySourceGuard;

inline constexpr std::string_view kChatLoadingLogTarget = "app::agents::codex::history::session_access::chat::loading";
inline constexpr std::string_view kExactRolloutPathNeeded =
    "Codex history for conversation '{}' needs its exact JSONL source path before it can be read";
// What the callers of the thread page before allow it; they set the limit.
inline constexpr std::chrono::seconds kThreadHistoryPageLoadTimeLimit{90};

// Owned by the load that leased it; dropping it releases the app-server lease.
struct ChatHistoryReader {
    ChatHistoryReader();
    ChatHistoryReader(ChatHistoryReader&&) noexcept;
    ChatHistoryReader& operator=(ChatHistoryReader&&) noexcept;
    ~ChatHistoryReader();

    std::unique_ptr<app_server::registry::CodexAppServerLease> lease;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    // The runtime the lease was taken for.
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    // How long the history-mode request took; 0 when the mode was not asked.
    std::uint64_t mode_probe_ms = 0;
    // The history source token of a thread read by id is built from it.
    std::string runtime_profile_id;
    // Only in exact-path mode.
    std::optional<std::string> exact_rollout_path;
    CodexThreadHistoryMode history_mode;
};

// With a profile id: that profile's app-server, the mode asked of it. With a
// rollout path only: the storage-neutral runtime's, the exact path as given,
// the mode not asked. Neither: the chat session's app-server, the mode asked,
// no exact path. Each step's error is returned; a lease already taken goes.
platform::async::Task<Result<ChatHistoryReader>> lease_chat_history_reader(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::optional<std::string> profile_id, std::optional<std::string> rollout_path);

// The path trimmed of white space when the thread's history mode reads its
// exact file and the trimmed path is not empty; otherwise none.
std::optional<std::string> rollout_path_for_history_mode(bool history_mode_needs_file,
                                                         const std::optional<std::string>& path);

// The path, or CODEX_SOURCE_ERROR kExactRolloutPathNeeded for the conversation.
Result<std::string> required_exact_rollout_path(const std::optional<std::string>& exact_rollout_path,
                                                std::string_view conversation_id);

// The lease step's share of an open: its time without the mode request, never below 0.
std::uint64_t history_open_lease_ms(std::uint64_t lease_step_ms, std::uint64_t mode_probe_ms);

// The newest window of the thread for `timeline_target_id` (the app session
// id for the session's main timeline, the child thread id for a child-thread
// timeline). The guard is handed on to the window, or dropped when the load
// ends before it. Logs "codex_history_open: ..." at Info level.
platform::async::Task<Result<ChatLoadResult>> build_codex_app_server_chat_window_result(
    RestartHistorySourceGuard guard, std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
    std::string thread_id, std::string timeline_target_id, std::optional<std::string> rollout_path,
    std::optional<std::string> profile_id, std::uint64_t page_size);

// The window around `anchor`; `child_thread_id` when a child thread's own
// timeline is opened (the timeline target is then that thread).
platform::async::Task<Result<ChatLoadResult>> build_codex_app_server_anchored_window_result(
    RestartHistorySourceGuard guard, std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
    std::string thread_id, std::optional<std::string> child_thread_id, std::optional<std::string> rollout_path,
    std::optional<std::string> profile_id, std::uint64_t page_size, ChatTimelinePlace anchor);

// A session with no Codex history to read: no saved rows, its main
// timeline's live overlay reconciled for the current run and that run's status.
platform::async::Task<Result<ChatLoadResult>> build_empty_codex_app_server_chat_load_result(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id);

struct CodexChatPageBeforeRequest {
    std::uint64_t page_size = 0;
    std::string before_cursor;
    std::string expected_boundary_token;
    // The target whose live overlay goes with the page; none: the session's main timeline.
    std::optional<std::string> timeline_target_id;
};

platform::async::Task<Result<ChatTimelinePageResult>> build_codex_app_server_chat_page_before_result(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::optional<std::string> rollout_path, std::optional<std::string> profile_id,
    CodexChatPageBeforeRequest request);

// The answer of a thread page before that its caller gave up on at
// kThreadHistoryPageLoadTimeLimit: EXTERNAL_SERVICE_ERROR naming the limit and the thread.
AppError codex_thread_history_page_load_timed_out(std::string_view thread_id);

} // namespace tovalo::agents::codex::history::session_access::chat::loading
