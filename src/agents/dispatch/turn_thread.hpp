// Which agent thread the running turn of a session's run belongs to, as the
// live emission asks it when its caller names no thread. The agent dispatch
// registers its lookup in the application handle's shared state; until then a
// placeholder knows no turn, so such an emission has no thread authority and
// is refused.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch {

class AgentTurnThreads {
public:
    virtual ~AgentTurnThreads();
    // The thread of the session's active Codex app-server turn when that turn
    // belongs to `run_id`; none otherwise (a Claude session among them).
    virtual std::optional<std::string> agent_turn_thread_id(std::string_view session_id, std::string_view run_id) = 0;
};

// Through the registered lookup, else the placeholder.
std::optional<std::string> agent_turn_thread_id(const platform::shell::AppHandle& app, std::string_view session_id,
                                                std::string_view run_id);

} // namespace tovalo::agents::dispatch
