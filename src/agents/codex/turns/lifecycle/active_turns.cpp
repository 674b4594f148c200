#include "agents/codex/turns/lifecycle/active_turns.hpp"

#include "agents/codex/turns/lifecycle/active_turns_placeholder.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::agents::codex::turns::lifecycle::active_turns {

namespace {

auto& slot() {
    static utils::seams::ProcessSlot<ActiveCodexTurnRegistry, PlaceholderActiveCodexTurnRegistry> installed;
    return installed;
}

} // namespace

ActiveCodexTurnRegistry::~ActiveCodexTurnRegistry() = default;

std::optional<ActiveCodexAppServerTurn> active_codex_app_server_turn(std::string_view session_id) {
    return slot().current()->active_codex_app_server_turn(session_id);
}

std::shared_ptr<ActiveCodexTurnRegistry> install_active_codex_turn_registry(
    std::shared_ptr<ActiveCodexTurnRegistry> registry) {
    return slot().install(std::move(registry));
}

} // namespace tovalo::agents::codex::turns::lifecycle::active_turns
