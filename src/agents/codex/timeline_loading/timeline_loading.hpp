// The entry points through which the chat commands and the agent dispatch
// load a Codex session's main timeline: at its newest rows, at an anchor, and
// the page before a cursor. Each window load locks the session's restart
// history source boundary first, then finds the session's Codex thread and its
// stored source, then hands over to the history reader's builders.
//
// Each window load runs under kCodexHistoryLoadTimeLimit and its outcome,
// time-out included, is answered through complete_codex_load_result. A load
// dropped at the limit gives back its boundary and its app-server lease as
// its frame unwinds.
#pragma once

#include "chat/presentation/messages/anchor/anchor.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::timeline_loading {

using chat::presentation::messages::anchor::ChatTimelinePlace;
using chat::presentation::models::timeline_blocks::page::ChatLoadResult;
using chat::presentation::models::timeline_blocks::page::ChatTimelinePageResult;

inline constexpr std::string_view kTimelineLoadingLogTarget = "app::agents::codex::timeline_loading";
// What the callers allow every Codex timeline load; they set the limit.
inline constexpr std::chrono::seconds kCodexHistoryLoadTimeLimit{90};
inline constexpr std::string_view kNoCodexThreadToPage = "Session '{}' has no Codex thread to page";

// The instants a load is timed with, read from the global runtime's clock.
using CodexLoadInstant = std::chrono::steady_clock::time_point;
CodexLoadInstant codex_load_now();
// Whole milliseconds from `started` to now, never below 0.
std::uint64_t codex_load_elapsed_ms(CodexLoadInstant started);

// `reset_window` only goes into the log line.
platform::async::Task<Result<ChatLoadResult>> load_initial_timeline(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    std::string app_session_id,
                                                                    std::uint64_t page_size, bool reset_window);

// A session without a Codex thread answers the empty result with a notice.
platform::async::Task<Result<ChatLoadResult>> load_anchored_timeline(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string app_session_id,
                                                                     std::uint64_t page_size,
                                                                     ChatTimelinePlace anchor);

// The outcome of a main-timeline load its caller bounded: the limit passed, or the load's own result.
struct CodexLoadTimedOut {};
using CodexLoadOutcome = std::variant<CodexLoadTimedOut, Result<ChatLoadResult>>;

// The command's answer, with its log line.
Result<ChatLoadResult> complete_codex_load_result(CodexLoadInstant started, std::string_view app_session_id,
                                                  CodexLoadOutcome outcome);

// The session's newest window as the chat load answers it: load_initial_timeline
// under kCodexHistoryLoadTimeLimit, finished by complete_codex_load_result.
platform::async::Task<Result<ChatLoadResult>> load_window(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string app_session_id, std::uint64_t page_size,
                                                          bool reset_window);

// Older rows of the session's Codex thread (the root thread when the link
// names a child); no limit of its own.
platform::async::Task<Result<ChatTimelinePageResult>> load_page_before(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       std::string app_session_id,
                                                                       std::string before_cursor,
                                                                       std::string expected_boundary_token,
                                                                       std::uint64_t page_size);

} // namespace tovalo::agents::codex::timeline_loading
