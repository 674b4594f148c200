/*
 * Gates the revert of a sent message on the session's agent, then leaves the work to the Codex
 * thread controls. The three rollback coroutines share one shape: load the session, turn a load
 * failure into its text, refuse an agent other than Codex, and forward the caller's arguments. The
 * link deletion stands apart: it loads no session, and pairs a settings write with a lock that
 * outlives the call.
 */
#include "agents/dispatch/send/rollback.hpp"

#include "agents/dispatch/session.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::dispatch::send {

platform::async::Task<codex::session::thread_controls::LatestTurnRollback> rollback_latest_turn(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> thread_id) {
    // The app and the id are copied here because both are moved into the Codex call below.
    auto loaded = co_await dispatch::session(app, session_id);
    if (!loaded) co_return std::unexpected(loaded.error().to_string());
    if (loaded->agent != runtime::ChatAgent::Codex) {
        co_return std::unexpected(std::string(kAgentCannotReplaceSentMessage));
    }
    // Only the agent is taken from the loaded row; the thread controls receive the session id as
    // the caller gave it.
    auto outcome = co_await codex::session::thread_controls::rollback_latest_turn(
        std::move(app), std::move(settings), std::move(session_id), std::move(thread_id));
    co_return outcome;
}

platform::async::Task<codex::session::thread_controls::LatestTurnRollback> latest_turn_to_roll_back(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> thread_id) {
    auto loaded = co_await dispatch::session(app, session_id);
    if (!loaded) co_return std::unexpected(loaded.error().to_string());
    if (loaded->agent != runtime::ChatAgent::Codex) co_return std::unexpected(std::string(kAgentCannotReplaceSentMessage));
    // Reports the turn without reverting it, so a caller can pass that turn's id to
    // roll_back_turn.
    auto latest = co_await codex::session::thread_controls::latest_turn_to_roll_back(
        std::move(app), std::move(settings), std::move(session_id), std::move(thread_id));
    co_return latest;
}

platform::async::Task<codex::session::thread_controls::TurnRollback> roll_back_turn(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> thread_id, std::string turn_id, bool only_if_latest) {
    auto loaded = co_await dispatch::session(app, session_id);
    if (!loaded) co_return std::unexpected(loaded.error().to_string());
    if (loaded->agent != runtime::ChatAgent::Codex) co_return std::unexpected(std::string(kAgentCannotReplaceSentMessage));
    // Whether the turn is still the latest is not checked here; only_if_latest goes through for
    // the thread controls to apply.
    auto reverted = co_await codex::session::thread_controls::roll_back_turn(
        std::move(app), std::move(settings), std::move(session_id), std::move(thread_id), std::move(turn_id),
        only_if_latest);
    co_return reverted;
}

platform::async::Task<Result<codex::history::RestartHistorySourceGuard>> clear_missing_thread_link(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id) {
    // The lock is taken before the delete, so the link is not removed in the middle of another
    // holder's history source change.
    auto guard = co_await codex::history::lock_restart_history_source_mutation_for_session(session_id);
    auto deleted = co_await platform::async::spawn_blocking(
        [settings = std::move(settings), session_id = std::move(session_id)] {
            return settings->delete_codex_session_link(session_id);
        });
    // On failure the guard is destroyed with this coroutine, so the caller gets the error and no
    // lock.
    if (!deleted) co_return Err(std::move(deleted).error());
    co_return std::move(guard);
}

} // namespace tovalo::agents::dispatch::send
