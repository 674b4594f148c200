#include "agents/claude/history/repair.hpp"

#include "agents/claude/history/repair_placeholder.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::history::settlement {

void PlaceholderEndedRunRepair::repair_ended_runs(const std::shared_ptr<platform::shell::AppHandle>&,
                                                  const std::string& app_session_id,
                                                  const std::vector<nlohmann::json>& blocks,
                                                  const std::optional<std::string>&) {
    LOG_DEBUG("app::agents::claude::history::settlement",
              "The repair of ended Claude runs is not available yet; session '{}' shows {} live rows", app_session_id,
              blocks.size());
}

void repair_ended_runs(const std::shared_ptr<platform::shell::AppHandle>& app, const std::string& app_session_id,
                       const std::vector<nlohmann::json>& blocks, const std::optional<std::string>& active_run_id) {
    std::shared_ptr<EndedRunRepair> repair = app->try_state<EndedRunRepair>();
    if (!repair) repair = std::make_shared<PlaceholderEndedRunRepair>();
    repair->repair_ended_runs(app, app_session_id, blocks, active_run_id);
}

} // namespace tovalo::agents::claude::history::settlement
