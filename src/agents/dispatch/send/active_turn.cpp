#include "agents/dispatch/send/active_turn.hpp"

#include "agents/dispatch/send/active_turn_placeholder.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::agents::dispatch::send {

namespace {

auto& slot() {
    static utils::seams::ProcessSlot<ActiveAgentTurns, PlaceholderActiveAgentTurns> installed;
    return installed;
}

} // namespace

ActiveAgentTurns::~ActiveAgentTurns() = default;

std::optional<ActiveAgentTurn> active_agent_turn(std::string_view session_id) {
    return slot().current()->active_agent_turn(session_id);
}

std::shared_ptr<ActiveAgentTurns> install_active_agent_turns(std::shared_ptr<ActiveAgentTurns> turns) {
    return slot().install(std::move(turns));
}

} // namespace tovalo::agents::dispatch::send
