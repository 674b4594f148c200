/*
 * Shapes the rows of the goal tools, first from a call's arguments and later from the tool's
 * output combined with that call's presentation. goal_output_presentation takes the call by value
 * and moves its texts into the result. A failure puts an error line in the body, while a success
 * starts from the call's body and lets the output's `goal` member replace it and add a status.
 */
#include "chat/presentation/content/app_tools/known_tools/goals.hpp"

#include "chat/presentation/content/app_tools/known_tools/protocol.hpp"
#include "chat/presentation/content/app_tools/known_tools/text.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tovalo::chat::presentation::content::app_tools::known_tools::goals {

namespace {

// Tries `error` as a string, then `error.message`, then the first non-empty line of the raw
// output. `{"error":{"message":"Busy"}}` gives "Busy", but `{"error":{"code":5}}` falls through
// and shows its own JSON text.
std::optional<std::string> goal_error(const nlohmann::json* object, const std::optional<std::string>& output) {
    if (object != nullptr) {
        if (const auto it = object->find("error"); it != object->end()) {
            if (it->is_string()) return it->get<std::string>();
            if (it->is_object()) {
                if (const auto message = it->find("message"); message != it->end() && message->is_string()) {
                    return message->get<std::string>();
                }
            }
        }
    }
    if (output) {
        if (const auto line = text::first_non_empty_line(*output)) return std::string(*line);
    }
    return std::nullopt;
}

} // namespace

AppToolCallPresentation create_goal_presentation(const nlohmann::json* arguments,
                                                 const std::optional<std::string>& sanitized) {
    auto budget = text::argument_u64(arguments, "token_budget");
    // A token_budget that is negative, fractional or a string counts as absent, so the second
    // spelling is tried then as well.
    if (!budget) budget = text::argument_u64(arguments, "tokenBudget");
    std::optional<std::string> objective;
    if (auto value = text::argument_string(arguments, "objective")) {
        objective = text::bounded_text(*value, text::kLineMaxChars);
    }
    return AppToolCallPresentation{
        .title = "Create goal",
        .subtitle = budget ? std::optional<std::string>(fmt::format("{} token budget", *budget)) : std::nullopt,
        .body = std::move(objective),
        .arguments = sanitized,
        .has_detail_view = sanitized.has_value(),
        .tool = KnownAppTool::CreateGoal,
    };
}

AppToolOutputPresentation goal_output_presentation(AppToolCallPresentation call,
                                                   const std::optional<std::string>& output, bool failed) {
    const auto parsed = protocol::parse_arguments(output);
    // Stays null for arrays and scalars too, so the code below needs a single check before looking
    // up members. It points into `parsed`.
    const nlohmann::json* object = parsed && parsed->is_object() ? &*parsed : nullptr;
    AppToolOutputPresentation out;
    out.title = std::move(call.title);
    out.subtitle = std::move(call.subtitle);
    out.tool = call.tool;
    out.text_output = true;
    // The call's objective is not carried over on failure: the body holds the error line or stays
    // unset.
    if (failed) {
        if (const auto error = goal_error(object, output)) out.body = text::bounded_text(*error, text::kLineMaxChars);
        return out;
    }
    out.body = std::move(call.body);
    if (object == nullptr) return out;
    const auto goal = object->find("goal");
    if (goal == object->end()) return out;
    if (goal->is_object()) {
        if (const auto status = goal->find("status"); status != goal->end() && status->is_string()) {
            // A status such as `in_progress` is shown as "In progress".
            out.status = text::sentence_case(status->get_ref<const std::string&>());
        }
        if (const auto objective = goal->find("objective"); objective != goal->end() && objective->is_string()) {
            out.body = text::bounded_text(objective->get_ref<const std::string&>(), text::kLineMaxChars);
        }
    } else if (goal->is_null() && call.tool == KnownAppTool::GetGoal) {
        out.status = "No active goal";
    }
    return out;
}

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::goals
