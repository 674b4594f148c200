/*
 * Finds no job for any thread id, so `worker_of` returns null while this table is installed.
 */
#include "services/agent_tools/worker_core/codex_placeholder.hpp"

namespace tovalo::services::agent_tools::worker_core::codex {

std::shared_ptr<WorkerJob> PlaceholderCodexWorkerTable::worker_for_thread(std::string_view) const { return nullptr; }

} // namespace tovalo::services::agent_tools::worker_core::codex
