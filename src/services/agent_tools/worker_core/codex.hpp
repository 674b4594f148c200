// The private worker jobs that run as Codex threads, found by their thread id
// in the process-wide worker table. A tool call from such a thread belongs to
// the worker, whatever its namespace.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::worker_core {

class WorkerJob {
public:
    virtual ~WorkerJob();
    // The worker's private tools, with the namespace its agent calls them under.
    virtual nlohmann::json tools() const = 0;
    // The complete reply message of one tool call.
    virtual platform::async::Task<Result<nlohmann::json>> handle_tool(nlohmann::json request_id, std::string tool_name,
                                                                      nlohmann::json arguments) = 0;
};

} // namespace tovalo::services::agent_tools::worker_core

namespace tovalo::services::agent_tools::worker_core::codex {

class CodexWorkerTable {
public:
    virtual ~CodexWorkerTable();
    virtual std::shared_ptr<WorkerJob> worker_for_thread(std::string_view thread_id) const = 0;
};

// The running worker registered for "params" → "threadId", or none.
std::shared_ptr<WorkerJob> worker_of(const nlohmann::json& params);

// Makes `table` the process-wide table (null: the placeholder, which finds no
// worker); returns the one it replaces.
std::shared_ptr<CodexWorkerTable> set_codex_worker_table(std::shared_ptr<CodexWorkerTable> table);

} // namespace tovalo::services::agent_tools::worker_core::codex
