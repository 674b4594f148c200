// Loads of one Codex thread of a session (a child thread, or the main one
// named by its id): where its history is read from, its newest window or the
// window around an anchor, the page before a cursor, and the completion line
// of the thread load. The thread load and the thread page run under 90-second
// limits whose passing names the thread as the caller gave it.
#pragma once

#include "agents/codex/timeline_loading/timeline_loading.hpp"

#include <optional>

namespace tovalo::agents::codex::timeline_loading::child_timeline {

inline constexpr std::string_view kChildTimelineLogTarget = "app::agents::codex::timeline_loading::child_timeline";
inline constexpr std::string_view kThreadIdRequired = "threadId is required";
inline constexpr std::string_view kSessionNotAttached = "Session '{}' is not attached to a Codex thread";
inline constexpr std::string_view kThreadSourceMissing =
    "Codex source is missing: thread '{}' needs an explicit JSONL attachment";

struct CodexThreadTimelineRequest {
    std::string app_session_id;  // as the caller gave it
    std::string thread_id;       // trimmed
    // Only a path in the owning profile's own session folders is kept, and
    // then that profile reads it.
    std::optional<std::string> rollout_path;
    std::optional<std::string> profile_id;

    bool operator==(const CodexThreadTimelineRequest&) const = default;
};

platform::async::Task<Result<CodexThreadTimelineRequest>> resolve_codex_thread_timeline_request(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id);

struct CodexThreadTimelineLoad {
    CodexThreadTimelineRequest request;
    ChatLoadResult window;
};

// The thread's own timeline: its id is the timeline target.
platform::async::Task<Result<CodexThreadTimelineLoad>> load_initial_thread_timeline(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::uint64_t page_size);

platform::async::Task<Result<ChatLoadResult>> load_anchored_child_thread(std::shared_ptr<platform::shell::AppHandle> app,
                                                                         std::string app_session_id,
                                                                         std::string thread_id,
                                                                         std::uint64_t page_size,
                                                                         ChatTimelinePlace anchor);

// "chat_load_thread_command: completed ..." at Info level; nothing is computed when that level is off.
void log_codex_thread_timeline_loaded(CodexLoadInstant started, const CodexThreadTimelineRequest& request,
                                      const ChatLoadResult& result);

// EXTERNAL_SERVICE_ERROR naming kCodexHistoryLoadTimeLimit and the thread.
AppError codex_thread_history_load_timed_out(std::string_view thread_id);

// load_initial_thread_timeline under kCodexHistoryLoadTimeLimit; its passing
// drops the load and answers codex_thread_history_load_timed_out.
platform::async::Task<Result<CodexThreadTimelineLoad>> run_initial_thread_timeline_load_with_timeout(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::uint64_t page_size);

// The thread's newest window as the thread load command answers it, with the
// completion line; failures and the time-out come back unchanged.
platform::async::Task<Result<ChatLoadResult>> load_child_thread(std::shared_ptr<platform::shell::AppHandle> app,
                                                                std::string app_session_id, std::string thread_id,
                                                                std::uint64_t page_size);

// The page before a cursor of the resolved thread's own timeline (the thread
// is its timeline target). No boundary guard, no log line.
platform::async::Task<Result<ChatTimelinePageResult>> load_codex_thread_page_before_timeline(
    std::shared_ptr<platform::shell::AppHandle> app, CodexThreadTimelineRequest request, std::uint64_t page_size,
    std::string before_cursor, std::string expected_boundary_token);

// The request resolved as for the thread's window, then its page built under
// history::session_access::chat::loading::kThreadHistoryPageLoadTimeLimit,
// whose passing answers codex_thread_history_page_load_timed_out.
platform::async::Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::uint64_t page_size, std::string before_cursor, std::string expected_boundary_token);

} // namespace tovalo::agents::codex::timeline_loading::child_timeline
