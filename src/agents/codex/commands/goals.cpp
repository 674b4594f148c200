/*
 * Turns the page's goal commands into calls on the goal code, and the results back into IPC
 * answers. Each command opens its arguments from the context, reads them one after another and
 * then awaits a single goal function with the shell; an argument that cannot be read ends the
 * command before that function is called. Conflicts between arguments are not checked here: a
 * token budget sent together with its clearing, for instance, is refused by `set_goal`.
 */
#include "agents/codex/commands/goals.hpp"

#include "agents/codex/goals/goal_state.hpp"
#include "agents/codex/goals/run.hpp"
#include "chat/contracts/runs.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::codex::commands::goals {

using platform::async::Task;
namespace goal_status = app_server::types::goals_and_access::goal_status;
using app_server::types::goals_and_access::CodexAppServerThreadGoalStatus;

namespace {

// Opens its own reader over the same argument object. A failure to open the object and a failure
// to read the number are both reported against `key`. An empty optional is a success, so the
// caller can tell a number that was left out from one that was refused.
ipc::ArgsResult<std::optional<std::int64_t>> optional_goal_i64(const ipc::CommandArgs& args, std::string_view key) {
    auto reader = platform::json::ObjectReader::open(args.object(), "arguments");
    if (!reader) return std::unexpected(args.error_for(key, reader.error().detail()));
    auto value = reader->optional_i64(key);
    if (!value) return std::unexpected(args.error_for(key, value.error().detail()));
    return *value;
}

// Exactly one of the six names; anything else is refused like a wrong type.
ipc::ArgsResult<std::optional<CodexAppServerThreadGoalStatus>> optional_goal_status(const ipc::CommandArgs& args) {
    auto text = args.optional_string("status");
    if (!text) return std::unexpected(std::move(text).error());
    // No status is a success without a value, and the goal request then carries none.
    if (!*text) return std::optional<CodexAppServerThreadGoalStatus>();
    auto status = goal_status::from_status_name(**text);
    // The parsed status must also give back exactly the text that came in, so a looser spelling
    // that the parser might accept is still refused. "Paused" ends here whether or not the parser
    // takes it, because it differs from "paused".
    if (!status || goal_status::name(*status) != **text) {
        return std::unexpected(args.error_for(
            "status", "expected one of active, paused, blocked, usageLimited, budgetLimited, complete"));
    }
    return status;
}

// The members in the goal's own order.
ipc::IpcAnswer goal_answer(const app_server::types::goals_and_access::CodexAppServerThreadGoal& goal) {
    return ipc::IpcAnswer::resolved_raw(app_server::types::goals_and_access::write_thread_goal(goal).dump());
}

} // namespace

Task<ipc::IpcAnswer> codex_get_goal_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto thread_id = CO_ARG_TRY(args.optional_string("threadId"));
    auto goal = co_await agents::codex::goals::get_goal(ctx.shell, std::move(app_session_id), std::move(thread_id));
    if (!goal) co_return ipc::answer_serializable(std::move(goal).error());
    // The result has two layers: the outer one holds a failure, the inner one is empty when there
    // is no goal. An empty goal is therefore answered as null and not as an error.
    if (!*goal) co_return ipc::answer_null();
    co_return goal_answer(**goal);
}

Task<ipc::IpcAnswer> codex_set_goal_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    agents::codex::goals::SetGoalRequest request;
    request.app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    request.thread_id = CO_ARG_TRY(args.optional_string("threadId"));
    request.objective = CO_ARG_TRY(args.optional_string("objective"));
    request.status = CO_ARG_TRY(optional_goal_status(args));
    // Kept as an optional all the way, so a budget of 0 stays distinct from no budget at all.
    request.token_budget = CO_ARG_TRY(optional_goal_i64(args, "tokenBudget"));
    request.clear_token_budget = CO_ARG_TRY(args.optional_boolean("clearTokenBudget"));
    auto goal = co_await agents::codex::goals::set_goal(ctx.shell, std::move(request));
    if (!goal) co_return ipc::answer_serializable(std::move(goal).error());
    co_return goal_answer(*goal);
}

Task<ipc::IpcAnswer> codex_clear_goal_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto thread_id = CO_ARG_TRY(args.optional_string("threadId"));
    auto cleared = co_await agents::codex::goals::clear_goal(ctx.shell, std::move(app_session_id), std::move(thread_id));
    // Only a failed call becomes an error; a false result is a normal answer and reaches the page
    // as false.
    if (!cleared) co_return ipc::answer_serializable(std::move(cleared).error());
    co_return ipc::answer_json(nlohmann::json(*cleared));
}

Task<ipc::IpcAnswer> codex_run_goal_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    agents::codex::goals::run::RunGoalRequest request;
    request.app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    request.thread_id = CO_ARG_TRY(args.optional_string("threadId"));
    request.objective = CO_ARG_TRY(args.optional_string("objective"));
    request.token_budget = CO_ARG_TRY(optional_goal_i64(args, "tokenBudget"));
    request.clear_token_budget = CO_ARG_TRY(args.optional_boolean("clearTokenBudget"));
    request.project_directory = CO_ARG_TRY(args.optional_string("projectDirectory"));
    request.access_mode = CO_ARG_TRY(args.optional_string("accessMode"));
    // Required like the session id, while the other arguments of a run may be left out.
    request.operation_id = CO_ARG_TRY(args.string("operationId"));
    auto result = co_await agents::codex::goals::run::run_goal(ctx.shell, std::move(request));
    if (!result) co_return ipc::answer_string_error(result.error());
    co_return ipc::IpcAnswer::resolved_raw(chat::contracts::to_json_text(*result));
}

} // namespace tovalo::agents::codex::commands::goals
