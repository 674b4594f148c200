// Reading and changing the goal of a thread.
#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/json_members.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server {

using json = nlohmann::json;
using platform::async::Task;
using types::goals_and_access::CodexAppServerThreadGoal;
using types::goals_and_access::CodexAppServerThreadGoalStatus;

namespace {

// Puts the name of the calling method into the error text, so a goal that cannot be parsed shows
// which request returned it.
Result<CodexAppServerThreadGoal> goal_of(const json& value, std::string_view method) {
    auto goal = types::goals_and_access::read_thread_goal(value);
    if (!goal) {
        return Err(AppError::external_service_error(
            fmt::format("{} returned invalid goal: {}", method, goal.error().detail())));
    }
    return goal;
}

} // namespace

Task<Result<std::optional<CodexAppServerThreadGoal>>> CodexAppServerClient::get_thread_goal(std::string thread_id) {
    json params = json::object();
    params["threadId"] = std::move(thread_id);
    auto result = co_await request("thread/goal/get", std::move(params));
    if (!result) co_return Err(std::move(result).error());
    const json* goal = json_members::member(*result, "goal");
    // Having no goal is a normal answer when reading: a missing member and an explicit null both
    // give an empty optional, not an error.
    if (!goal || goal->is_null()) co_return std::optional<CodexAppServerThreadGoal>();
    auto read = goal_of(*goal, "thread/goal/get");
    if (!read) co_return Err(std::move(read).error());
    co_return std::optional<CodexAppServerThreadGoal>(std::move(*read));
}

// Sends just the fields the caller supplied and returns the goal as the reply states it, not as it
// was asked for.
Task<Result<CodexAppServerThreadGoal>> CodexAppServerClient::set_thread_goal(
    std::string thread_id, std::optional<std::string> objective, std::optional<CodexAppServerThreadGoalStatus> status,
    std::optional<std::optional<std::int64_t>> token_budget) {
    json params = json::object();
    params["threadId"] = std::move(thread_id);
    // A blank objective is left out just like an absent one, so passing an empty text does not
    // send an empty objective.
    if (objective && !utils::text::is_blank(*objective)) params["objective"] = std::string(utils::text::trim(*objective));
    if (status) params["status"] = std::string(types::goals_and_access::goal_status::name(*status));
    // Three cases: an empty outer optional omits the member, an empty inner one sends null, and a
    // value such as 5000 is sent as that number.
    if (token_budget) params["tokenBudget"] = *token_budget ? json(**token_budget) : json();
    auto result = co_await request("thread/goal/set", std::move(params));
    if (!result) co_return Err(std::move(result).error());
    const json* goal = json_members::member(*result, "goal");
    // Unlike get_thread_goal, a reply without a goal is an error here.
    if (!goal) co_return Err(AppError::external_service_error("thread/goal/set returned no goal"));
    co_return goal_of(*goal, "thread/goal/set");
}

} // namespace tovalo::agents::codex::app_server
