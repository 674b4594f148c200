// The Codex app-server turns running now, one per session, as those who must
// reach a running turn ask for them. The turn registry answers through the one
// registry installed for the process; until the turn lifecycle installs its
// own, a placeholder finds no turn.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "utils/threads/poisonable_mutex.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::turns::lifecycle::active_turns {

// The operation ids the running turn accepted as steering input, shared by
// the turn's handler and the steers that reach it.
using AcceptedSteerOperations = utils::threads::PoisonableMutex<std::vector<std::string>>;

struct ActiveCodexAppServerTurn {
    std::string run_id;
    std::string thread_id;
    std::string turn_id;
    // The runtime whose app-server runs the turn.
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    // Shared with the registry's record, not copied with it.
    std::shared_ptr<AcceptedSteerOperations> accepted_steer_operations =
        std::make_shared<AcceptedSteerOperations>();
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
