// The sub-agent tools that a live "collabAgentToolCall" item can name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::agents::codex::child_threads::subagent_tools {

enum class LiveSubagentAction : std::uint8_t { SpawnAgent, SendInput, InterruptAgent, ResumeAgent, Wait, CloseAgent };

// Exact, case-sensitive: "spawnAgent", "sendInput", "interruptAgent",
// "resumeAgent", "wait", "closeAgent"; any other text is none.
std::optional<LiveSubagentAction> live_subagent_action(std::string_view tool);

} // namespace tovalo::agents::codex::child_threads::subagent_tools
