// A private worker on a Claude host process of its own, for the account the
// calling run uses: one worker conversation with the job's instructions,
// prompt and private tools, read event by event until its result.
#pragma once

#include "services/agent_tools/worker_core/runtime.hpp"
#include "services/agent_tools/worker_core/worker_host.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::agents::claude::runtime::process {
class ClaudeHost;
class ClaudeHostEvents;
} // namespace tovalo::agents::claude::runtime::process

namespace tovalo::services::agent_tools::worker_core::claude {

using agents::claude::runtime::process::ClaudeHost;
using agents::claude::runtime::process::ClaudeHostEvents;

inline constexpr std::string_view kNoProjectFolder = "A Claude worker needs the project folder of its session.";
inline constexpr std::string_view kHostClosedEarly = "The Claude host closed before the worker ended.";
inline constexpr std::string_view kEndedWithoutResult = "The Claude worker ended without a result.";

// The "openWorker" request of the job.
nlohmann::json open_request(const WorkerJob& job, const WorkerSettings::Claude& settings, const std::string& cwd);
// Success, or how the worker's "result" message says it stopped.
std::expected<void, std::string> turn_outcome(const nlohmann::json& message);

// Holds the worker's host until `close`; dropped holding it, it stops the
// host on a detached task of the global runtime.
class HostShutdown {
public:
    explicit HostShutdown(std::shared_ptr<ClaudeHost> host) : host_(std::move(host)) {}
    HostShutdown(const HostShutdown&) = delete;
    HostShutdown& operator=(const HostShutdown&) = delete;
    ~HostShutdown();
    platform::async::Task<void> close();

private:
    std::shared_ptr<ClaudeHost> host_;
};

// Opens the worker, then answers its tool calls one at a time until it ends.
platform::async::Task<std::expected<void, std::string>> drive(WorkerHost& host, ClaudeHostEvents& events,
                                                              WorkerJob& job, nlohmann::json open);

platform::async::Task<std::expected<void, std::string>> run(std::shared_ptr<platform::shell::AppHandle> app,
                                                            std::shared_ptr<WorkerJob> job,
                                                            WorkerSettings::Claude settings);

} // namespace tovalo::services::agent_tools::worker_core::claude
