/*
 * Maps Codex thread ids to running jobs and routes the tool calls of those threads to them.
 * `handle_worker_call` asks `worker_of` for the job, checks the namespace and lets the job build
 * the reply. `worker_of` reads a replaceable slot that starts out holding `WORKERS`. One mutex
 * guards that slot and another guards the map inside `CodexWorkers`, and `worker_of` does not hold
 * both at once.
 */
#include "services/agent_tools/worker_core/codex.hpp"

#include "platform/async/runtime.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"

#include <mutex>

namespace tovalo::services::agent_tools::worker_core {

WorkerJob::~WorkerJob() = default;

} // namespace tovalo::services::agent_tools::worker_core

namespace tovalo::services::agent_tools::worker_core::codex {

namespace {

std::mutex& table_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold `table_mutex` while they read or replace the slot. It is never null, because
// `set_codex_worker_table` turns null into `WORKERS`.
std::shared_ptr<CodexWorkerTable>& table_slot() {
    static std::shared_ptr<CodexWorkerTable> table = WORKERS();
    return table;
}

} // namespace

CodexWorkerTable::~CodexWorkerTable() = default;

std::shared_ptr<WorkerJob> CodexWorkers::worker_for_thread(std::string_view thread_id) const {
    std::shared_lock lock(mutex_);
    // The map's transparent comparator allows a lookup by string view without building a string.
    auto found = jobs_.find(thread_id);
    return found == jobs_.end() ? nullptr : found->second;
}

void CodexWorkers::insert(std::string thread_id, std::shared_ptr<WorkerJob> job) {
    std::unique_lock lock(mutex_);
    jobs_.insert_or_assign(std::move(thread_id), std::move(job));
}

void CodexWorkers::remove(std::string_view thread_id) {
    // Locals are destroyed in reverse order, so this must stay declared above the lock. If it held
    // the last reference, the job's destructor would otherwise run while other lookups wait.
    std::shared_ptr<WorkerJob> removed; // released outside the lock
    std::unique_lock lock(mutex_);
    if (auto found = jobs_.find(thread_id); found != jobs_.end()) {
        removed = std::move(found->second);
        jobs_.erase(found);
    }
}

bool CodexWorkers::contains(std::string_view thread_id) const {
    std::shared_lock lock(mutex_);
    return jobs_.find(thread_id) != jobs_.end();
}

const std::shared_ptr<CodexWorkers>& WORKERS() {
    static const std::shared_ptr<CodexWorkers> workers = std::make_shared<CodexWorkers>();
    return workers;
}

std::shared_ptr<WorkerJob> worker_of(const nlohmann::json& params) {
    if (!params.is_object()) return nullptr;
    auto thread_id = params.find("threadId");
    if (thread_id == params.end() || !thread_id->is_string()) return nullptr;
    // The pointer is copied under the slot's lock and used after it, so a table replaced meanwhile
    // stays alive for this lookup.
    std::shared_ptr<CodexWorkerTable> table;
    {
        std::lock_guard lock(table_mutex());
        table = table_slot();
    }
    return table->worker_for_thread(thread_id->get_ref<const std::string&>());
}

std::shared_ptr<CodexWorkerTable> set_codex_worker_table(std::shared_ptr<CodexWorkerTable> table) {
    if (!table) table = WORKERS();
    std::lock_guard lock(table_mutex());
    return std::exchange(table_slot(), std::move(table));
}

platform::async::Task<nlohmann::json> handle_worker_call(nlohmann::json request_id, nlohmann::json params) {
    auto worker = worker_of(params);
    if (!worker) co_return tool_error_response(std::move(request_id), std::string(kNotARunningWorker));
    // A job was found, so `params` is known to be an object here. A missing or non-string
    // namespace is refused just like a wrong one.
    auto tool_namespace = params.find("namespace");
    if (tool_namespace == params.end() || !tool_namespace->is_string() ||
        tool_namespace->get_ref<const std::string&>() != worker->tools().tool_namespace) {
        co_return tool_error_response(std::move(request_id), std::string(kNotAPrivateTool));
    }
    auto tool = params.find("tool");
    // A missing or non-string tool name reaches the job as an empty string, and missing arguments
    // as null, so the job decides on the reply.
    std::string tool_name = tool != params.end() && tool->is_string() ? tool->get<std::string>() : std::string();
    auto arguments = params.find("arguments");
    // The job takes the arguments by reference, so this copy has to live in the coroutine until
    // the call is answered.
    const nlohmann::json argument_value = arguments != params.end() ? *arguments : nlohmann::json();
    co_return co_await worker->handle_tool(request_id, std::move(tool_name), argument_value);
}

} // namespace tovalo::services::agent_tools::worker_core::codex
