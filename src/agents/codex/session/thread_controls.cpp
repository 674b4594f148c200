#include "agents/codex/session/thread_controls.hpp"

#include "agents/codex/session/thread_controls_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>
#include <utility>

namespace tovalo::agents::codex::session::thread_controls {

CodexThreadResolver::~CodexThreadResolver() = default;

platform::async::Task<Result<ResolvedCodexThread>> PlaceholderCodexThreadResolver::resolve_codex_thread_for_chat(
    std::shared_ptr<platform::shell::AppHandle>, std::shared_ptr<db_utils::SettingsRepository>, std::string,
    std::optional<std::string>) {
    co_return Err(AppError::not_implemented(std::string(kThreadControlsUnavailable)));
}

platform::async::Task<Result<ResolvedCodexThread>> resolve_codex_thread_for_chat(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> thread_id) {
    std::shared_ptr<CodexThreadResolver> resolver = app->try_state<CodexThreadResolver>();
    if (!resolver) resolver = std::make_shared<PlaceholderCodexThreadResolver>();
    auto resolved = co_await resolver->resolve_codex_thread_for_chat(std::move(app), std::move(settings),
                                                                     std::move(session_id), std::move(thread_id));
    co_return resolved;
}

platform::async::Task<LatestTurnRollback> rollback_latest_turn(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::shared_ptr<db_utils::SettingsRepository> settings,
                                                               std::string session_id,
                                                               std::optional<std::string> thread_id) {
    auto resolved = co_await resolve_codex_thread_for_chat(std::move(app), std::move(settings), std::move(session_id),
                                                           std::move(thread_id));
    if (!resolved) co_return std::unexpected(resolved.error().to_string());
    if (resolved->exact_jsonl_source) {
        co_return std::unexpected(
            AppError::validation_error(fmt::format("{} is unavailable for an exact external JSONL source because this "
                                                   "app-server operation accepts only a thread ID",
                                                   "Rollback"))
                .to_string());
    }
    // The lease ends with `resolved`, when this returns.
    auto reverted = co_await resolved->server.client->revert_latest_turn(resolved->thread_id);
    if (!reverted) co_return std::unexpected(reverted.error().to_string());
    co_return std::move(*reverted);
}

} // namespace tovalo::agents::codex::session::thread_controls
