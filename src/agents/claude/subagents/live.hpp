// The subagents and workflows a running Claude turn started, followed from the
// host's task messages: the turn owns its `RunSubagents`; the part other
// tasks read (listings, permission naming) is kept per app session in a
// process-wide registry and copied out through `snapshot`.
#pragma once

#include "agents/claude/projection/projection.hpp"
#include "agents/claude/subagents/fleet.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::async {
class Clock;
}

namespace tovalo::agents::claude::subagents::live {

struct LiveRun {
    std::map<std::string, LiveSubagent> subagents;  // by agent id (the task id)
    std::map<std::string, LiveWorkflow> workflows;  // by task id

    bool operator==(const LiveRun&) const = default;
};

// What one task message changed.
struct TaskChange {
    std::optional<std::pair<std::string, SubagentLink>> link{};  // a tool call now known to start a subagent or workflow
    std::optional<std::string> settle{};                      // a subagent that just ended; settle its view
    bool changed = false;                                     // listings show something new

    bool operator==(const TaskChange&) const = default;
};

// Epoch milliseconds of `clock`'s wall time; 0 before the epoch.
std::int64_t epoch_ms(const platform::async::Clock& clock);

// The live state of one turn, used by the turn's task only. Building it
// forgets what an earlier turn of the session left; dropping it ends it.
class RunSubagents {
public:
    // `clock` dates the end (the global runtime's clock when null).
    explicit RunSubagents(std::string session_id, std::shared_ptr<platform::async::Clock> clock = nullptr);
    ~RunSubagents();
    RunSubagents(const RunSubagents&) = delete;
    RunSubagents& operator=(const RunSubagents&) = delete;
    RunSubagents(RunSubagents&& other) noexcept;
    RunSubagents& operator=(RunSubagents&&) = delete;

    // None when the message is no task message handled here.
    std::optional<TaskChange> task_event(const nlohmann::json& message, std::int64_t now);
    // Folds a subagent's message into its view; none when the message is the
    // main view's.
    std::optional<std::string> message(const nlohmann::json& message, std::int64_t now);
    const projection::Projection* view(const std::string& agent_id) const;
    // The same view, for the turn to fold messages into and publish.
    projection::Projection* view(const std::string& agent_id);
    // The views that were rebuilt with the link, in no particular order.
    std::vector<std::string> set_link(const std::string& tool_use_id, const SubagentLink& link);
    // True when the view was not settled yet.
    bool settle(const std::string& agent_id);
    // The subagents started by a tool use whose views are not settled, sorted.
    std::vector<std::string> unsettled() const;
    std::optional<std::string> agent_of_call(const std::string& tool_use_id) const;
    // Removes the session's live state and dates its end; true the first time.
    bool end();

    const std::string& session_id() const { return session_id_; }
    // Tool use id to the subagent it started; never emptied during the turn.
    const std::map<std::string, std::string>& calls() const { return calls_; }

private:
    std::string session_id_;
    std::shared_ptr<platform::async::Clock> clock_;
    std::map<std::string, std::string> calls_;
    std::map<std::string, projection::Projection> views_;
    std::set<std::string> settled_;
    bool ended_ = false;
};

// A copy of the session's live state; empty when it has none.
LiveRun snapshot(std::string_view app_session_id);
// When the session's last turn ended its live subagents (epoch milliseconds).
std::optional<std::int64_t> ended_at(std::string_view app_session_id);

#ifdef TOVALO_TEST_SEAMS
// Empties the live registry and the end times.
void reset_for_tests();
#endif

} // namespace tovalo::agents::claude::subagents::live
