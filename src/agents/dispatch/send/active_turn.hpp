// The agent turn a session is running now, whichever agent runs it. The agent
// dispatch answers through the one lookup installed for the process; until it
// installs its own, a placeholder finds no turn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::dispatch::send {

struct ActiveAgentTurn {
    std::string run_id;
    std::string thread_id;
    std::string turn_id;

    bool operator==(const ActiveAgentTurn&) const = default;
};

class ActiveAgentTurns {
public:
    virtual ~ActiveAgentTurns();
    // The session's live Claude turn, else its Codex app-server turn. No wait.
    virtual std::optional<ActiveAgentTurn> active_agent_turn(std::string_view session_id) = 0;
};

std::optional<ActiveAgentTurn> active_agent_turn(std::string_view session_id);

// Makes `turns` the process's lookup (null: the placeholder again) and
// returns the one it replaces.
std::shared_ptr<ActiveAgentTurns> install_active_agent_turns(std::shared_ptr<ActiveAgentTurns> turns);

} // namespace tovalo::agents::dispatch::send
