/*
 * Maps the tool name of a live item to its action by comparing the text with six literals in turn;
 * it keeps no state, and unmatched text, the empty string included, gives nullopt.
 */
#include "agents/codex/child_threads/subagent_tools.hpp"

namespace tovalo::agents::codex::child_threads::subagent_tools {

std::optional<LiveSubagentAction> live_subagent_action(std::string_view tool) {
    if (tool == "spawnAgent") return LiveSubagentAction::SpawnAgent;
    if (tool == "sendInput") return LiveSubagentAction::SendInput;
    if (tool == "interruptAgent") return LiveSubagentAction::InterruptAgent;
    if (tool == "resumeAgent") return LiveSubagentAction::ResumeAgent;
    if (tool == "wait") return LiveSubagentAction::Wait;
    if (tool == "closeAgent") return LiveSubagentAction::CloseAgent;
    return std::nullopt;
}

} // namespace tovalo::agents::codex::child_threads::subagent_tools
