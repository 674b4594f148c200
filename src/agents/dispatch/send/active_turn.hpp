// The agent turn a session is running now, whichever agent runs it, read from
// the live registries: the session's live Claude run once it has recorded its
// turn id, else its active Codex app-server turn. The two registries are read
// one after the other, so a turn that starts or ends in between may be seen
// or missed: callers compare two snapshots or poll. Tests may install a
// scripted lookup for the process.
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
    // The session's live Claude turn, else its Codex app-server turn, for the
    // id exactly as given. No wait.
    virtual std::optional<ActiveAgentTurn> active_agent_turn(std::string_view session_id) = 0;
};

std::optional<ActiveAgentTurn> active_agent_turn(std::string_view session_id);

// Makes `turns` the process's lookup (null: the live registries again) and
// returns the one it replaces.
std::shared_ptr<ActiveAgentTurns> install_active_agent_turns(std::shared_ptr<ActiveAgentTurns> turns);

} // namespace tovalo::agents::dispatch::send
