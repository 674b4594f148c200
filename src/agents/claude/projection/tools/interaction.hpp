// The two Claude tools that talk to someone: "AskUserQuestion" puts
// multiple-choice questions to the user, "SendMessage" writes to another
// agent. Their inputs and results read for the timeline.
#pragma once

#include "chat/contracts/timeline.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::claude::projection::tools::interaction {

// The questions of an "AskUserQuestion" input, without answers; none when
// no question survives.
std::optional<std::vector<chat::contracts::ChatAgentQuestion>> async_message(const nlohmann::json& input);
// Each title with its options as "- label" lines; questions joined with a blank line.
std::string question_text(const std::vector<chat::contracts::ChatAgentQuestion>& questions);
// Fills the answers from a result text listing "\"title\"=\"answer\"" pairs;
// when the pattern fails, the last question takes the whole trimmed text.
void set_answers(std::vector<chat::contracts::ChatAgentQuestion>& questions, std::string_view result);
// The message of a "SendMessage" input: "message", else "content", when not blank.
std::optional<std::string> message_text(const nlohmann::json& input);
bool is_typed_message(const nlohmann::json& input);

} // namespace tovalo::agents::claude::projection::tools::interaction
