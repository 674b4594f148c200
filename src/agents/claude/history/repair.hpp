// The background repair of ended Claude runs whose live rows a newest window
// still shows. The window load hands its reconciled overlay blocks and the
// active run over and never waits for the repairs: each ended run gets one
// detached repair per process (its key goes into REPAIRED_RUNS first), which
// records the run's cleanup mark and settles it in its pending form.
#pragma once

#include "agents/claude/runtime/process.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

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

// The repair itself; the program's own unless the application holds another.
class SettlingEndedRunRepair final : public EndedRunRepair {
public:
    explicit SettlingEndedRunRepair(runtime::process::ClaudeHostOptions options = {}) : options_(options) {}
    void repair_ended_runs(const std::shared_ptr<platform::shell::AppHandle>& app, const std::string& app_session_id,
                           const std::vector<nlohmann::json>& blocks,
                           const std::optional<std::string>& active_run_id) override;

private:
    runtime::process::ClaudeHostOptions options_;
};

// Through the implementation registered with the application, else
// SettlingEndedRunRepair.
void repair_ended_runs(const std::shared_ptr<platform::shell::AppHandle>& app, const std::string& app_session_id,
                       const std::vector<nlohmann::json>& blocks, const std::optional<std::string>& active_run_id);

// The body of one repair task: nothing when the run is the session's active
// run; else the cleanup mark, then the pending settlement.
platform::async::Task<Result<void>> repair_ended_run(std::shared_ptr<platform::shell::AppHandle> app,
                                                     std::string app_session_id, std::string run_id,
                                                     runtime::process::ClaudeHostOptions options = {});

} // namespace tovalo::agents::claude::history::settlement
