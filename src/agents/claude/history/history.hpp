// Saved Claude history as the chat timeline reads it: the history request of
// one page, the page answer turned into rows, the history target of a load
// (the main conversation or one subagent), and the two loads of a Claude
// session: the newest window and the page before a cursor. Every page is the
// answer of a short-lived transcript host; nothing reads transcript files.
#pragma once

#include "agents/claude/projection/projection.hpp"
#include "agents/claude/runtime/process.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/session.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::agents::claude::history {

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using chat::presentation::models::timeline_blocks::ChatTimelineBlock;
using chat::presentation::models::timeline_blocks::page::ChatLoadResult;
using chat::presentation::models::timeline_blocks::page::ChatTimelinePageResult;
using runtime::process::ClaudeHostOptions;
// A page answer of the host, shared read-only by the memo and every reader.
using SharedAnswer = std::shared_ptr<const nlohmann::json>;
// Tool use id that started a subagent or a workflow, to its link.
using Links = std::unordered_map<std::string, projection::SubagentLink>;

inline constexpr std::string_view kHistoryHasNoMessages = "Claude history has no messages.";
inline constexpr std::string_view kSubagentIdInvalid = "The Claude subagent id is invalid.";
inline constexpr std::string_view kHistoryTargetChanged = "The Claude history target changed. Reload the conversation.";

// What a load reads: the main conversation, or the subagent of this id.
struct Target {
    std::optional<std::string> agent_id;

    // The agent id of a subagent, else `session_id`: with the native session
    // id the transcript key, with the app session id the live overlay target.
    std::string overlay(std::string_view session_id) const;
};

// The session, the desktop database and the Claude conversation bound to the
// session: where every read of a session's history starts.
struct BoundHistory {
    ::tovalo::runtime::Session session;
    std::shared_ptr<platform::sql::Pool> database;
    std::string native_session_id;
};
platform::async::Task<Result<BoundHistory>> bound_history(AppPtr app, std::string app_session_id,
                                                          ClaudeHostOptions options = {});

// The stored live overlay of one target in wire form, read on the blocking pool.
platform::async::Task<Result<db_utils::live_timeline_overlay_repository::LiveTimelineOverlayWireSnapshot>> overlay_of(
    AppPtr app, std::string app_session_id, std::string target, ClaudeHostOptions options = {});

// {"method": "history" or "subagentHistory", "cwd", "sessionId", "agentId"
// (subagent only), "limit", "before" (older pages only)}; keys in byte order.
nlohmann::json page_request(std::string_view cwd, std::string_view native_session_id,
                            const std::optional<std::string>& agent_id, const std::optional<std::string>& before,
                            std::uint64_t limit);

// The answer's "messages" array; EXTERNAL_SERVICE_ERROR kHistoryHasNoMessages
// without one.
Result<const nlohmann::json*> page_messages(const nlohmann::json& answer);

// 1 to 64 ASCII letters and digits, else VALIDATION_ERROR kSubagentIdInvalid.
Result<void> validate_agent_id(std::string_view agent_id);

// The answer's "start" when a non-negative integer, else 0.
std::uint64_t page_start(const nlohmann::json& answer);
// Only a JSON true counts.
bool answer_flag(const nlohmann::json& answer, std::string_view key);

struct ProjectedPage {
    std::vector<ChatTimelineBlock> rows;  // timeline order
    std::uint64_t messages = 0;           // every element of "messages", with rows or not
};

// The page in saved mode: each message at its place in the whole transcript,
// the calls whose results come later ("laterToolResults") left out.
Result<ProjectedPage> project(const AppPtr& app, const ::tovalo::runtime::Session& session,
                              const std::optional<std::string>& agent_id, std::string_view transcript_key,
                              const nlohmann::json& answer, const projection::Operations& operations, Links links);

// The page before `before_cursor`, prepended to the client's window.
platform::async::Task<Result<ChatTimelinePageResult>> page_before(AppPtr app, std::string app_session_id,
                                                                  std::optional<std::string> agent_id,
                                                                  std::string before_cursor,
                                                                  std::string expected_boundary_token,
                                                                  std::uint64_t page_size,
                                                                  ClaudeHostOptions options = {});

// The newest window of the conversation or subagent.
platform::async::Task<Result<ChatLoadResult>> load_timeline(AppPtr app, std::string app_session_id,
                                                            std::optional<std::string> agent_id,
                                                            std::uint64_t page_size, ClaudeHostOptions options = {});

// The newest page turned into a fresh window: projected, its first cursor
// (revision 0), its live overlay reconciled with the current run, the repair
// of ended runs still shown started, the active run merged in.
platform::async::Task<Result<ChatLoadResult>> latest_window(AppPtr app, std::string app_session_id,
                                                            ::tovalo::runtime::Session session,
                                                            std::string native_session_id,
                                                            std::optional<std::string> agent_id, SharedAnswer answer,
                                                            projection::Operations operations, Links links,
                                                            ClaudeHostOptions options = {});

} // namespace tovalo::agents::claude::history
