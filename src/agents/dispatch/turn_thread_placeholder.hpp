// Stands in until the agent dispatch knows the agents' running turns: no turn
// thread is known.
#pragma once

#include "agents/dispatch/turn_thread.hpp"

namespace tovalo::agents::dispatch {

class PlaceholderAgentTurnThreads final : public AgentTurnThreads {
public:
    std::optional<std::string> agent_turn_thread_id(std::string_view session_id, std::string_view run_id) override;
};

} // namespace tovalo::agents::dispatch
