// The agent side of replacing a chat's latest sent message: the latest turn of
// the session's thread is reverted, or, when the agent no longer knows that
// thread, the session's stale thread link is deleted.
#pragma once

#include "agents/codex/history/restart_source_locks.hpp"
#include "agents/codex/session/thread_controls.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::dispatch::send {

inline constexpr std::string_view kAgentCannotReplaceSentMessage = "This agent cannot replace a sent message.";

// Loads the session through the dispatch and refuses every agent but Codex;
// then the Codex thread controls' rollback.
platform::async::Task<codex::session::thread_controls::LatestTurnRollback> rollback_latest_turn(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> thread_id);

// The same refusal of other agents; then the Codex thread controls' look at
// the turn a rollback reverts, and the revert of exactly that turn.
platform::async::Task<codex::session::thread_controls::LatestTurnRollback> latest_turn_to_roll_back(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> thread_id);
platform::async::Task<codex::session::thread_controls::TurnRollback> roll_back_turn(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> thread_id, std::string turn_id, bool only_if_latest);

// Deletes the session's Codex thread link under the session's history source
// lock, which comes back held so that the caller's own clean-up happens before
// any history source change of the session.
platform::async::Task<Result<codex::history::RestartHistorySourceGuard>> clear_missing_thread_link(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id);

} // namespace tovalo::agents::dispatch::send
