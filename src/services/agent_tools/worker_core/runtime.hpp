// Runs a private worker job on the agent of the calling session: a hidden
// Codex thread or a Claude host of its own. The worker ends with the job, with
// a stop signal, or when its run is dropped; every agent-side resource is
// released either way.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/worker_core/codex.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::agent_tools::worker_core {

inline constexpr std::string_view kClaudeRunNotRunning = "The Claude run that called the tool is not running.";

// The agent and model a worker runs with; the variant alone picks the agent.
struct WorkerSettings {
    struct Codex {
        std::optional<std::string> model;
        std::optional<std::string> effort;
        bool operator==(const Codex&) const = default;
    };
    struct Claude {
        std::string account_id;
        std::string model;
        std::optional<std::string> effort;
        bool operator==(const Claude&) const = default;
    };
    std::variant<Codex, Claude> agent;

    bool operator==(const WorkerSettings&) const = default;

    // The settings of the agent that made a tool call: a Claude session's
    // live run with the route's run id, or the model and effort of the
    // calling Codex turn (both absent when the client has no record of it).
    static platform::async::Task<std::expected<WorkerSettings, std::string>> of_tool_call(
        const route::AppToolRouting& routing, const route::AppToolRoute& route);
};

// A reason text, whenever it completes; it may never complete.
using StopSignal = platform::async::Task<std::string>;

// The worker body and the stop signal side by side: the first to end decides
// and the other is dropped at once. Each wake-up looks at the two sides in a
// random order, so neither can starve the other.
platform::async::Task<std::expected<void, std::string>> run_until(
    platform::async::Task<std::expected<void, std::string>> body, StopSignal stop);

// The job's `finish` after a normal end; the failure text otherwise (a stop
// signal that wins gives its reason).
platform::async::Task<WorkerOutcome> run(std::shared_ptr<platform::shell::AppHandle> app,
                                         const WorkerSettings& settings, std::shared_ptr<WorkerJob> job,
                                         StopSignal stop);

// Completes once the session's active chat run is no longer `run_id` (none or
// another); looks at once, then every 250 ms.
platform::async::Task<void> parent_run_ended(std::string session_id, std::string run_id);

} // namespace tovalo::services::agent_tools::worker_core
