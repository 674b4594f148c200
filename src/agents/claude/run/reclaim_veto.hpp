// What the chat run registry asks of the Claude runs before it reclaims a
// quiet run as stale: whether the session's live Claude run is that run and
// its host process is still alive.
#pragma once

#include <memory>
#include <string_view>

namespace tovalo::agents::claude::run {

class ClaudeRunReclaimVeto {
public:
    virtual ~ClaudeRunReclaimVeto();
    // Reads only.
    virtual bool run_vetoes_reclaim(std::string_view session_id, std::string_view run_id) = 0;
};

bool run_vetoes_reclaim(std::string_view session_id, std::string_view run_id);

// Null puts the live runs' own answer back; answers the one replaced.
std::shared_ptr<ClaudeRunReclaimVeto> install_claude_run_reclaim_veto(std::shared_ptr<ClaudeRunReclaimVeto> veto);

} // namespace tovalo::agents::claude::run
