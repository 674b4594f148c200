// The Codex app-server turns running now, one per session, as those who must
// reach a running turn ask for them. The turn registry answers through the one
// registry installed for the process; until the turn lifecycle installs its
// own, a placeholder finds no turn.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::turns::lifecycle::active_turns {

struct ActiveCodexAppServerTurn {
    std::string run_id;
    std::string thread_id;
    std::string turn_id;
    // The runtime whose app-server runs the turn.
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
};

class ActiveCodexTurnRegistry {
public:
    virtual ~ActiveCodexTurnRegistry();
    // A copy of the session's registered turn. No wait.
    virtual std::optional<ActiveCodexAppServerTurn> active_codex_app_server_turn(std::string_view session_id) = 0;
};

std::optional<ActiveCodexAppServerTurn> active_codex_app_server_turn(std::string_view session_id);

// Makes `registry` the process's registry (null: the placeholder again) and
// returns the one it replaces.
std::shared_ptr<ActiveCodexTurnRegistry> install_active_codex_turn_registry(
    std::shared_ptr<ActiveCodexTurnRegistry> registry);

} // namespace tovalo::agents::codex::turns::lifecycle::active_turns
