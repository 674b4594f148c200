/*
 * Anchors the abstract host's virtual destructor in one translation unit.
 */
#include "services/agent_tools/worker_core/worker_host.hpp"

namespace tovalo::services::agent_tools::worker_core {

WorkerHost::~WorkerHost() = default;

} // namespace tovalo::services::agent_tools::worker_core
