// Stands in for the Codex turn registry until the turn lifecycle is built:
// no session has a running turn.
#pragma once

#include "agents/codex/turns/lifecycle/active_turns.hpp"

namespace tovalo::agents::codex::turns::lifecycle::active_turns {

class PlaceholderActiveCodexTurnRegistry final : public ActiveCodexTurnRegistry {
public:
    std::optional<ActiveCodexAppServerTurn> active_codex_app_server_turn(std::string_view) override {
        return std::nullopt;
    }
};

} // namespace tovalo::agents::codex::turns::lifecycle::active_turns
