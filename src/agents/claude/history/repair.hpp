// The background repair of ended Claude runs whose live rows a newest window
// still shows. The window load hands its reconciled overlay blocks and the
// active run over and never waits for the repairs. Until the settlement is
// built, the placeholder does nothing (logged at debug level); tests register
// their own EndedRunRepair with the application handle.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude::history::settlement {

class EndedRunRepair {
public:
    virtual ~EndedRunRepair() = default;
    // Starts, without waiting, one repair per ended run named by the blocks'
    // "runId" (the active run left out); never fails.
    virtual void repair_ended_runs(const std::shared_ptr<platform::shell::AppHandle>& app,
                                   const std::string& app_session_id, const std::vector<nlohmann::json>& blocks,
                                   const std::optional<std::string>& active_run_id) = 0;
};

// Through the implementation registered with the application, else the placeholder.
void repair_ended_runs(const std::shared_ptr<platform::shell::AppHandle>& app, const std::string& app_session_id,
                       const std::vector<nlohmann::json>& blocks, const std::optional<std::string>& active_run_id);

} // namespace tovalo::agents::claude::history::settlement
