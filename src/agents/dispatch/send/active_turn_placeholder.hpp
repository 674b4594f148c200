// Stands in for the agent dispatch's turn lookup until it is built: no
// session runs a turn.
#pragma once

#include "agents/dispatch/send/active_turn.hpp"

namespace tovalo::agents::dispatch::send {

class PlaceholderActiveAgentTurns final : public ActiveAgentTurns {
public:
    std::optional<ActiveAgentTurn> active_agent_turn(std::string_view) override { return std::nullopt; }
};

} // namespace tovalo::agents::dispatch::send
