#include "agents/claude/run/reclaim_veto.hpp"

#include "agents/claude/run/registry.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::agents::claude::run {

namespace {

// The live runs of RUNS: only the session's live run with that run id and a
// living host keeps its chat run.
class LiveRunReclaimVeto final : public ClaudeRunReclaimVeto {
public:
    bool run_vetoes_reclaim(std::string_view session_id, std::string_view run_id) override {
        return live_run_vetoes_reclaim(session_id, run_id);
    }
};

utils::seams::ProcessSlot<ClaudeRunReclaimVeto, LiveRunReclaimVeto>& slot() {
    static utils::seams::ProcessSlot<ClaudeRunReclaimVeto, LiveRunReclaimVeto> installed;
    return installed;
}

} // namespace

ClaudeRunReclaimVeto::~ClaudeRunReclaimVeto() = default;

bool run_vetoes_reclaim(std::string_view session_id, std::string_view run_id) {
    return slot().current()->run_vetoes_reclaim(session_id, run_id);
}

std::shared_ptr<ClaudeRunReclaimVeto> install_claude_run_reclaim_veto(std::shared_ptr<ClaudeRunReclaimVeto> veto) {
    return slot().install(std::move(veto));
}

} // namespace tovalo::agents::claude::run
