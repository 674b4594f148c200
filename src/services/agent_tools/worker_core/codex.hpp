// A private worker job, and the jobs that run as Codex threads, found by their
// thread id in the process-wide worker table. A tool call from such a thread
// belongs to the worker, whatever its namespace.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/route/routing.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::worker_core {

// The private tools of a worker: their declarations ("name", "description",
// "inputSchema"), the namespace Codex calls them under and one sentence about
// them.
struct WorkerTools {
    std::vector<nlohmann::json> specs;
    std::string tool_namespace;
    std::string description;
};

// What the worker ended with: the job's summary, or why it failed.
using WorkerOutcome = std::expected<std::string, std::string>;

// One job shared by the runtime, the Codex tool-call routing and its owner;
// `handle_tool` and the job's state must bear concurrent calls.
class WorkerJob {
public:
    virtual ~WorkerJob();
    // The session, run and project directory of the tool call that made the job.
    virtual const route::AppToolRoute& route() const = 0;
    // The worker's standing instructions.
    virtual std::string_view instructions() const = 0;
    // The worker's first message.
    virtual std::string_view prompt() const = 0;
    virtual const WorkerTools& tools() const = 0;
    // The complete reply envelope of one call, built around `call_id`; never
    // fails (a tool error is an error envelope).
    virtual platform::async::Task<nlohmann::json> handle_tool(nlohmann::json call_id, std::string tool_name,
                                                              const nlohmann::json& arguments) = 0;
    // Once, after the agent accepted the worker and before any of its events.
    virtual platform::async::Task<void> mark_started() = 0;
    // Only after a normal end; its value is the run's.
    virtual WorkerOutcome finish() = 0;
};

} // namespace tovalo::services::agent_tools::worker_core

namespace tovalo::services::agent_tools::worker_core::codex {

class CodexWorkerTable {
public:
    virtual ~CodexWorkerTable();
    virtual std::shared_ptr<WorkerJob> worker_for_thread(std::string_view thread_id) const = 0;
};

// The workers running as threads of the Codex app-servers, by thread id. A
// lookup copies the job reference and holds no lock afterwards.
class CodexWorkers final : public CodexWorkerTable {
public:
    std::shared_ptr<WorkerJob> worker_for_thread(std::string_view thread_id) const override;
    // An id already present is replaced.
    void insert(std::string thread_id, std::shared_ptr<WorkerJob> job);
    void remove(std::string_view thread_id);
    bool contains(std::string_view thread_id) const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::shared_ptr<WorkerJob>, std::less<>> jobs_;
};

// The process-wide table of running Codex workers, created on first use.
const std::shared_ptr<CodexWorkers>& WORKERS();

// The running worker registered for "params" → "threadId", or none.
std::shared_ptr<WorkerJob> worker_of(const nlohmann::json& params);

// Makes `table` the table `worker_of` reads (null: WORKERS); returns the one
// it replaces. Start-up registers WORKERS; tests install scripted tables.
std::shared_ptr<CodexWorkerTable> set_codex_worker_table(std::shared_ptr<CodexWorkerTable> table);

inline constexpr std::string_view kNotARunningWorker = "This thread is not a running worker.";
inline constexpr std::string_view kNotAPrivateTool = "This tool is not a private tool of this worker.";

// The reply envelope of one "item/tool/call" of a worker thread: the job's
// answer, or an error envelope when no worker runs on the thread or the call
// names another namespace.
platform::async::Task<nlohmann::json> handle_worker_call(nlohmann::json request_id, nlohmann::json params);

} // namespace tovalo::services::agent_tools::worker_core::codex
