// Stands in for the worker table until private workers are built: no thread
// runs a worker.
#pragma once

#include "services/agent_tools/worker_core/codex.hpp"

namespace tovalo::services::agent_tools::worker_core::codex {

class PlaceholderCodexWorkerTable final : public CodexWorkerTable {
public:
    std::shared_ptr<WorkerJob> worker_for_thread(std::string_view thread_id) const override;
};

} // namespace tovalo::services::agent_tools::worker_core::codex
