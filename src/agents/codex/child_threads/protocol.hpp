// One Codex protocol thread object as an agent thread of the agents view, and
// the protocol's thread status as an agent thread status.
#pragma once

#include "chat/contracts/models/agent_threads.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace tovalo::agents::codex::child_threads {

// None for a thread without "id" or "parentThreadId".
std::optional<chat::contracts::models::AgentThread> protocol_agent_thread(const nlohmann::json& thread);

namespace status {
// None for a value that names no known status.
std::optional<chat::contracts::models::AgentThreadStatus> agent_thread_status_from_protocol(
    const nlohmann::json& status);
} // namespace status

} // namespace tovalo::agents::codex::child_threads
