#include "agents/codex/command_output/lifecycle/locks.hpp"

#include "platform/async/keyed_locks.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"

namespace tovalo::agents::codex::command_output::lifecycle::locks {

namespace {

using ArtifactLockRegistry = platform::async::KeyedLocks<ArtifactKey, platform::async::AsyncMutex>;

ArtifactLockRegistry& artifact_locks() {
    static ArtifactLockRegistry registry;
    return registry;
}

// What an artefact guard owns: the lock's strong handle and the held guard.
// The guard goes first, then the handle; the entry is dropped at once when
// this was its last user.
struct HeldArtifactLock {
    ArtifactKey key;
    std::shared_ptr<platform::async::AsyncMutex> lock;
    platform::async::AsyncMutexGuard guard;

    HeldArtifactLock(ArtifactKey k, std::shared_ptr<platform::async::AsyncMutex> l, platform::async::AsyncMutexGuard g)
        : key(std::move(k)), lock(std::move(l)), guard(std::move(g)) {}
    HeldArtifactLock(const HeldArtifactLock&) = delete;
    HeldArtifactLock& operator=(const HeldArtifactLock&) = delete;
    ~HeldArtifactLock() {
        guard.reset();
        lock.reset();
        artifact_locks().forget_if_unused(key);
    }
};

} // namespace

std::shared_ptr<platform::async::AsyncMutex> lock_for_identity(const ArtifactKey& key) {
    return artifact_locks().get(key);
}

platform::async::Task<std::shared_ptr<void>> acquire_artifact_lock(std::string run_id, std::string command_id) {
    ArtifactKey key{std::move(run_id), std::move(command_id)};
    auto lock = lock_for_identity(key);
    auto guard = co_await lock->lock();
    co_return std::make_shared<HeldArtifactLock>(std::move(key), std::move(lock), std::move(guard));
}

std::size_t artifact_lock_entries() { return artifact_locks().size(); }

bool artifact_lock_registered(const ArtifactKey& key) { return artifact_locks().contains(key); }

} // namespace tovalo::agents::codex::command_output::lifecycle::locks
