// The live Claude runs of the process, by app session id.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovalo::agents::claude::runtime::process {
class ClaudeHost;
}

namespace tovalo::agents::claude::run {

struct SteeringChannel;

struct ActiveRun {
    std::string thread_id;
    std::string turn_id;  // the current turn; empty between turns
    std::shared_ptr<runtime::process::ClaudeHost> host;
    // Bounded; read by the run while it lives (steer.hpp).
    std::shared_ptr<SteeringChannel> steering = nullptr;
};

class ActiveRuns {
public:
    void insert(std::string app_session_id, ActiveRun run);
    bool erase(const std::string& app_session_id);
    std::optional<ActiveRun> find(const std::string& app_session_id) const;
    // The first run, in the table's order, with this thread and turn.
    std::optional<ActiveRun> find_by_turn(const std::string& thread_id, const std::string& turn_id) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, ActiveRun> runs_;
};

// The process-wide table.
ActiveRuns& RUNS();

} // namespace tovalo::agents::claude::run
