// Stands in for the repair of ended Claude runs until it is built: optional
// background work, so it only notes at debug level that nothing was started.
#pragma once

#include "agents/claude/history/repair.hpp"

namespace tovalo::agents::claude::history::settlement {

class PlaceholderEndedRunRepair final : public EndedRunRepair {
public:
    void repair_ended_runs(const std::shared_ptr<platform::shell::AppHandle>& app, const std::string& app_session_id,
                           const std::vector<nlohmann::json>& blocks,
                           const std::optional<std::string>& active_run_id) override;
};

} // namespace tovalo::agents::claude::history::settlement
