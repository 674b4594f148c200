#include "agents/codex/session/thread_controls.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/options.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/session/thread_controls_placeholder.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "runtime/chat_agent.hpp"
#include "utils/text/unicode.hpp"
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

std::optional<std::string> normalized_thread_setting(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    std::string_view trimmed = utils::text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

platform::async::Task<Result<bool>> update_thread_settings(std::shared_ptr<platform::shell::AppHandle> app,
                                                           std::string app_session_id,
                                                           std::optional<std::string> model,
                                                           std::optional<std::string> reasoning_effort,
                                                           std::optional<std::string> access_mode) {
    model = normalized_thread_setting(std::move(model));
    reasoning_effort = normalized_thread_setting(std::move(reasoning_effort));
    if (model.has_value() != reasoning_effort.has_value()) {
        co_return Err(AppError::invalid_argument(std::string(kModelAndEffortTogether)));
    }
    app_server::options::CodexAppServerThreadSettingsUpdate update;
    update.model = std::move(model);
    update.effort = std::move(reasoning_effort);
    if (access_mode) {
        auto mode = runtime::access_mode_from_optional_wire_name(std::string_view(*access_mode));
        if (!mode) co_return Err(AppError::invalid_argument(mode.error()));
        update.access_mode = *mode;
    }
    if (!update.model && !update.access_mode) co_return Err(AppError::invalid_argument(std::string(kNothingToUpdate)));

    // A copy: the turn itself is neither told nor changed.
    auto turn = turns::lifecycle::active_turns::active_codex_app_server_turn(app_session_id);
    if (!turn) co_return false;
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        app_server::registry::codex_app_server_registry(*app), turn->runtime);
    if (!leased) co_return Err(std::move(leased).error());
    // `leased` holds the app-server until the request has been answered.
    auto sent = co_await leased->client->update_thread_settings(turn->thread_id, std::move(update));
    if (!sent) co_return Err(std::move(sent).error());
    co_return true;
}

} // namespace tovalo::agents::codex::session::thread_controls
