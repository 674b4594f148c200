// The process-wide record of which chat run is active in which session: a
// send begins its run here before it talks to an agent, the run stays while
// the agent works, is marked finalizing while its results settle, and goes
// when it finishes, is aborted or is found stale. Runs are keyed by the
// session id exactly as the caller passes it.
#pragma once

#include "chat/contracts/runs.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::runs::registry {

inline constexpr std::string_view kRunCancellationInProgress = "Run cancellation is in progress. Please wait.";
inline constexpr std::string_view kChatSendInProgress =
    "Chat send already in progress for this session. Please wait or stop current run.";
// A run quiet for longer than this is stale unless a back end still holds it.
inline constexpr std::int64_t kStaleRunAfterMs = 45000;

struct ChatRunAccess {
    std::string project_directory;
    std::string access_mode;  // stored and returned unchanged

    bool operator==(const ChatRunAccess&) const = default;
};

// Scoped: releasing it (or finish()) finishes the run once and forgets that
// it was aborted.
class ChatRunGuard {
public:
    ChatRunGuard(std::string session_id, std::string run_id)
        : session_id_(std::move(session_id)), run_id_(std::move(run_id)) {}
    ChatRunGuard(ChatRunGuard&& other) noexcept;
    ChatRunGuard& operator=(ChatRunGuard&&) = delete;
    ChatRunGuard(const ChatRunGuard&) = delete;
    ChatRunGuard& operator=(const ChatRunGuard&) = delete;
    ~ChatRunGuard();

    const std::string& session_id() const { return session_id_; }
    const std::string& run_id() const { return run_id_; }
    void finish();

private:
    std::string session_id_;
    std::string run_id_;
    bool finished_ = false;
};

// The wall clock of the global runtime in epoch milliseconds; before the epoch is 0.
std::int64_t chat_run_clock_ms();

std::expected<ChatRunGuard, std::string> begin_chat_run_guard(std::string_view session_id);
bool restore_chat_run(std::string_view session_id, std::string_view run_id);
void finish_chat_run(std::string_view session_id, std::string_view run_id);
void touch_chat_run(std::string_view session_id, std::string_view run_id, std::int64_t at_ms);
std::optional<std::string> active_chat_run_id(std::string_view session_id);
void record_chat_run_access(std::string_view session_id, std::string_view run_id, ChatRunAccess access);
std::optional<ChatRunAccess> active_chat_run_access(std::string_view session_id, std::string_view run_id);
void record_chat_run_primary_operation(std::string_view session_id, std::string_view run_id,
                                       std::string_view operation_id);
std::optional<std::string> active_chat_run_primary_operation_id(std::string_view session_id);
void record_chat_run_joined_session_message(std::string_view session_id, std::string_view run_id,
                                            std::string_view message_id);
std::optional<std::string> active_chat_run_joined_session_message_id(std::string_view session_id);
// Raises the assistant segment mark and the updated time together.
void mark_chat_run_assistant_segment(std::string_view session_id, std::string_view run_id, std::int64_t at_ms);
bool begin_chat_run_finalization(std::string_view session_id, std::string_view run_id);
bool mark_chat_run_finalizing(std::string_view session_id, std::string_view run_id);
void cancel_chat_run_finalization(std::string_view session_id, std::string_view run_id);
bool chat_run_is_finalizing(std::string_view session_id, std::string_view run_id);
// True when a stale run was removed.
bool reclaim_stale_chat_run_if_needed(std::string_view session_id, std::int64_t now_ms);
std::optional<contracts::ChatActiveRun> snapshot_active_chat_run(std::string_view session_id);
// The session's run as it stands, without reclaiming a stale one first.
std::optional<contracts::ChatActiveRun> peek_active_chat_run(std::string_view session_id);
// Stale runs reclaimed first; the most recently active first.
std::vector<contracts::ChatActiveRun> list_active_chat_runs();
bool is_aborted_run(std::string_view run_id);

// Only the abort path marks a run aborted (see chat/entrypoints/abort).
void record_aborted_chat_run(std::string_view run_id);
// Takes a run out of the aborted set: when the run finishes, and when an
// abort is withdrawn because the agent side could not be brought to rest.
void forget_aborted_run(std::string_view run_id);
// When the session's run is `run_id`: raises its updated time to `now_ms` and
// drops its assistant segment mark; true when it did.
bool refresh_aborted_chat_run(std::string_view session_id, std::string_view run_id, std::int64_t now_ms);

} // namespace tovalo::chat::runs::registry
