#include "services/agent_tools/worker_core/codex.hpp"

#include "services/agent_tools/worker_core/codex_placeholder.hpp"

#include <nlohmann/json.hpp>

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

std::shared_ptr<CodexWorkerTable>& table_slot() {
    static std::shared_ptr<CodexWorkerTable> table = std::make_shared<PlaceholderCodexWorkerTable>();
    return table;
}

} // namespace

CodexWorkerTable::~CodexWorkerTable() = default;

std::shared_ptr<WorkerJob> worker_of(const nlohmann::json& params) {
    if (!params.is_object()) return nullptr;
    auto thread_id = params.find("threadId");
    if (thread_id == params.end() || !thread_id->is_string()) return nullptr;
    std::shared_ptr<CodexWorkerTable> table;
    {
        std::lock_guard lock(table_mutex());
        table = table_slot();
    }
    return table->worker_for_thread(thread_id->get_ref<const std::string&>());
}

std::shared_ptr<CodexWorkerTable> set_codex_worker_table(std::shared_ptr<CodexWorkerTable> table) {
    if (!table) table = std::make_shared<PlaceholderCodexWorkerTable>();
    std::lock_guard lock(table_mutex());
    return std::exchange(table_slot(), std::move(table));
}

} // namespace tovalo::services::agent_tools::worker_core::codex
