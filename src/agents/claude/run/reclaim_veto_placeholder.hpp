// Stands in until the Claude runs report their host processes: no Claude run
// ever keeps a quiet chat run from being reclaimed.
#pragma once

#include "agents/claude/run/reclaim_veto.hpp"

namespace tovalo::agents::claude::run {

class PlaceholderClaudeRunReclaimVeto final : public ClaudeRunReclaimVeto {
public:
    bool run_vetoes_reclaim(std::string_view, std::string_view) override { return false; }
};

} // namespace tovalo::agents::claude::run
