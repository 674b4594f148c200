/*
 * Reads, sets and clears the goal of a chat's Codex thread through the app-server client. Each
 * operation first resolves the thread together with its leased server, then makes one client call
 * and passes on the outcome. The resolved thread has to stay alive until that call has finished,
 * since it holds the lease.
 */
#include "agents/codex/goals/goal_state.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/session/thread_controls.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::codex::goals {

using platform::async::Task;
using session::thread_controls::ResolvedCodexThread;

namespace {

// The chat's thread with its leased app-server; an exact external source is
// refused, since goal requests take only a thread id.
Task<Result<ResolvedCodexThread>> resolve_goal_thread(std::shared_ptr<platform::shell::AppHandle> app,
                                                      std::string app_session_id, std::optional<std::string> thread_id) {
    auto settings = app->try_state<db_utils::SettingsRepository>();
    // Tested before the session code receives the repository, so a missing one is reported as an
    // internal error and not passed on as a null pointer.
    if (!settings) co_return Err(AppError::internal_error("The settings repository is not initialized."));
    auto resolved = co_await session::thread_controls::resolve_codex_thread_for_chat(
        std::move(app), std::move(settings), std::move(app_session_id), std::move(thread_id));
    if (!resolved) co_return Err(std::move(resolved).error());
    // This can be tested only after resolving, as the resolved thread is what tells where its
    // history comes from. Returning here also drops the lease.
    if (resolved->exact_jsonl_source) {
        co_return Err(AppError::validation_error(fmt::format(
            "{} is unavailable for an exact external JSONL source because this app-server operation accepts only a "
            "thread ID",
            kGoalStateOperationLabel)));
    }
    co_return std::move(*resolved);
}

} // namespace

Task<Result<std::optional<CodexAppServerThreadGoal>>> get_goal(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string app_session_id,
                                                               std::optional<std::string> thread_id) {
    auto resolved = co_await resolve_goal_thread(std::move(app), std::move(app_session_id), std::move(thread_id));
    if (!resolved) co_return Err(std::move(resolved).error());
    // The lease ends with `resolved`, when this returns.
    auto goal = co_await resolved->server.client->get_thread_goal(resolved->thread_id);
    co_return goal;
}

Task<Result<CodexAppServerThreadGoal>> set_goal(std::shared_ptr<platform::shell::AppHandle> app, SetGoalRequest request) {
    const bool clear_budget = request.clear_token_budget.value_or(false);
    // Refused before the thread is resolved, so a contradictory request leases no server. A budget
    // of 0 counts as given, because the test asks whether a value is present; a clear flag of
    // false conflicts with nothing.
    if (clear_budget && request.token_budget) co_return Err(AppError::invalid_argument(std::string(kBudgetOrClearGoal)));
    auto resolved =
        co_await resolve_goal_thread(std::move(app), std::move(request.app_session_id), std::move(request.thread_id));
    if (!resolved) co_return Err(std::move(resolved).error());
    // The two layers keep three cases apart. The outer one is empty when the request says nothing
    // about the budget; a budget of 5000 sets both; clearing sets the outer one around an empty
    // inner one. Flattening them would make clearing look the same as saying nothing.
    std::optional<std::optional<std::int64_t>> budget;
    if (request.token_budget) {
        budget = std::optional<std::int64_t>(*request.token_budget);
    } else if (clear_budget) {
        budget = std::optional<std::int64_t>();
    }
    // The client trims the objective and leaves a blank one out.
    auto goal = co_await resolved->server.client->set_thread_goal(resolved->thread_id, std::move(request.objective),
                                                                  request.status, budget);
    co_return goal;
}

Task<Result<bool>> clear_goal(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                              std::optional<std::string> thread_id) {
    auto resolved = co_await resolve_goal_thread(std::move(app), std::move(app_session_id), std::move(thread_id));
    if (!resolved) co_return Err(std::move(resolved).error());
    // Sent as a plain request, so the answer arrives as raw JSON and is checked by hand below.
    auto answer = co_await resolved->server.client->request("thread/goal/clear",
                                                           nlohmann::json{{"threadId", resolved->thread_id}});
    if (!answer) co_return Err(std::move(answer).error());
    const auto cleared = answer->is_object() ? answer->find("cleared") : answer->end();
    // Only a boolean true under "cleared" counts. An answer of another shape, such as {"cleared":
    // "true"} or an array, gives false rather than an error. The object test comes first so that
    // the iterator is used only when the lookup really took place.
    co_return answer->is_object() && cleared != answer->end() && cleared->is_boolean() && cleared->get<bool>();
}

} // namespace tovalo::agents::codex::goals
