/*
 * Reads a thread's goal from JSON and writes it back, with one table of status names serving both
 * directions. The enum value is the index into that table, so a name found while reading becomes a
 * status by its position, and a status being written is looked up by its value. The strict reader
 * reports why a status was refused, while the lenient from_status_name gives only an empty result.
 */
#include "agents/codex/app_server/types/goals_and_access.hpp"

#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <array>

namespace tovalo::agents::codex::app_server::types::goals_and_access {

namespace pj = platform::json;

namespace {

// Kept in the order of CodexAppServerThreadGoalStatus: "usageLimited" stands at index 3, the value
// of UsageLimited. Moving a name here without moving its enumerator changes the meaning of stored
// and received statuses.
constexpr std::array<std::string_view, 6> kStatusNames{"active",       "paused",        "blocked",
                                                       "usageLimited", "budgetLimited", "complete"};

std::optional<CodexAppServerThreadGoalStatus> exact_status(std::string_view name) {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
        if (kStatusNames[i] == name) return static_cast<CodexAppServerThreadGoalStatus>(i);
    }
    return std::nullopt;
}

Result<CodexAppServerThreadGoalStatus> read_status(const nlohmann::json& value) {
    const std::string* name = nullptr;
    if (value.is_string()) {
        name = &value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        // The size is checked before begin(), because an empty object has no first key to point
        // at. The member's value is not looked at, so {"paused": null} reads the same as "paused".
        if (value.size() != 1) return Err(pj::invalid_value(value, "a map with exactly one member"));
        name = &value.begin().key();
    } else {
        return Err(pj::invalid_type(value, "a variant name"));
    }
    if (auto status = exact_status(*name)) return *status;
    return Err(pj::unknown_variant(*name, kStatusNames));
}

} // namespace

namespace goal_status {

std::optional<CodexAppServerThreadGoalStatus> from_status_name(std::string_view text) {
    return exact_status(utils::text::trim(text));
}

// The index is not range-checked, so the status must be one of the six enumerators.
std::string_view name(CodexAppServerThreadGoalStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

} // namespace goal_status

Result<CodexAppServerThreadGoal> read_thread_goal(const nlohmann::json& value) {
    auto reader = TRY(pj::ObjectReader::open(value, "struct CodexAppServerThreadGoal"));
    CodexAppServerThreadGoal goal;
    goal.thread_id = TRY(reader.string("threadId"));
    goal.objective = TRY(reader.string("objective"));
    goal.status = TRY(reader.field("status", read_status));
    goal.token_budget = TRY(reader.optional_i64("tokenBudget"));
    goal.tokens_used = TRY(reader.i64("tokensUsed"));
    goal.time_used_seconds = TRY(reader.i64("timeUsedSeconds"));
    goal.created_at = TRY(reader.i64("createdAt"));
    goal.updated_at = TRY(reader.i64("updatedAt"));
    return goal;
}

nlohmann::ordered_json write_thread_goal(const CodexAppServerThreadGoal& goal) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["threadId"] = goal.thread_id;
    out["objective"] = goal.objective;
    out["status"] = goal_status::name(goal.status);
    // A default-constructed json is null, which keeps the member present when there is no budget.
    out["tokenBudget"] = goal.token_budget ? nlohmann::ordered_json(*goal.token_budget) : nlohmann::ordered_json();
    out["tokensUsed"] = goal.tokens_used;
    out["timeUsedSeconds"] = goal.time_used_seconds;
    out["createdAt"] = goal.created_at;
    out["updatedAt"] = goal.updated_at;
    return out;
}

} // namespace tovalo::agents::codex::app_server::types::goals_and_access
