// ARTIFACT_LOCKS: one asynchronous lock per (run id, command id), held by
// every operation on that command's artefact across all its file and
// database steps. The registry keeps weak entries only and prunes dead ones
// before every lookup, so after any call it holds entries only for locks that
// are held or awaited, plus the key just asked for.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace tovalo::platform::async {
class AsyncMutex;
}

namespace tovalo::agents::codex::command_output::lifecycle::locks {

using ArtifactKey = std::pair<std::string, std::string>;

// The key's lock, created when nobody holds or awaits it; never fails.
std::shared_ptr<platform::async::AsyncMutex> lock_for_identity(const ArtifactKey& key);

// Waits (without a limit) until the key's lock is free; the guard keeps the
// lock and releases it when dropped.
platform::async::Task<std::shared_ptr<void>> acquire_artifact_lock(std::string run_id, std::string command_id);

// Entries in the registry and whether `key` has one (for tests of the pruning).
std::size_t artifact_lock_entries();
bool artifact_lock_registered(const ArtifactKey& key);

} // namespace tovalo::agents::codex::command_output::lifecycle::locks
