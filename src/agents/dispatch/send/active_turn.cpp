/*
 * Finds a session's running turn by asking the Claude registry and, only if that has none, the
 * Codex one. Callers go through a process-wide slot that uses the live registries unless another
 * lookup is installed, so an installed one replaces both registries at once.
 */
#include "agents/dispatch/send/active_turn.hpp"

#include "agents/claude/run/registry.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::agents::dispatch::send {

namespace {

class LiveAgentTurns final : public ActiveAgentTurns {
public:
    std::optional<ActiveAgentTurn> active_agent_turn(std::string_view session_id) override {
        // A Claude run that has not recorded its turn yet hides nothing.
        if (auto claude = claude::run::active_turn(session_id)) {
            return ActiveAgentTurn{std::move(claude->run_id), std::move(claude->thread_id), std::move(claude->turn_id)};
        }
        // Reached only without a recorded Claude turn, so Claude wins if both registries hold one
        // for the session.
        if (auto codex = codex::turns::lifecycle::active_turns::active_codex_app_server_turn(session_id)) {
            return ActiveAgentTurn{std::move(codex->run_id), std::move(codex->thread_id), std::move(codex->turn_id)};
        }
        return std::nullopt;
    }
};

// A function-local static is built on first use, so the slot is ready even for calls made during
// static initialization elsewhere.
auto& slot() {
    static utils::seams::ProcessSlot<ActiveAgentTurns, LiveAgentTurns> installed;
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
