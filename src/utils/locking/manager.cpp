/*
 * Grants exclusive write locks on paths, kept in one manager's memory: nothing is locked on disk,
 * so other processes are not held back. A request turns its path into a map key on the blocking
 * pool, then polls the map until the key is free or the deadline passes. The guard it gets keeps
 * the manager alive and takes the entry out when it goes.
 */
#include "utils/locking/manager.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <fmt/core.h>

namespace tovalo::utils::locking {

namespace async = platform::async;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "app::utils::locking::manager";
}

FileLockGuard& FileLockGuard::operator=(FileLockGuard&& other) noexcept {
    if (this != &other) {
        // The lock held so far goes first; overwritten, its entry would stay in the map with no
        // guard left to remove it. The self-assignment test keeps a guard from giving up its own
        // lock here.
        release();
        id_ = std::move(other.id_);
        path_ = std::move(other.path_);
        manager_ = std::move(other.manager_);
    }
    return *this;
}

FileLockGuard::~FileLockGuard() { release(); }

void FileLockGuard::release() {
    if (!manager_) return;
    // Emptying the member first makes a second release do nothing, while the local pointer keeps
    // the manager alive through the call.
    auto manager = std::move(manager_);
    manager_.reset();
    (void)manager->release_internal(id_, path_);
}

std::shared_ptr<FileLockManager> FileLockManager::create(std::shared_ptr<async::Clock> clock) {
    // The runtime's clock by default, so that the deadline and the polling
    // sleeps follow the same time (a manual clock in tests).
    if (!clock) clock = async::Runtime::global().clock_ptr();
    // Owned by a shared_ptr from the start, which shared_from_this() needs when a lock is granted.
    return std::shared_ptr<FileLockManager>(new FileLockManager(std::move(clock)));
}

Result<fs::path> FileLockManager::normalize_path_for_lock(const fs::path& path) {
    std::error_code ec;
    // Links and dots are resolved, so that two spellings of one existing file share a key.
    auto canonical = fs::canonical(path, ec);
    if (!ec) return canonical;

    // For a file not yet there, the folder alone is resolved: with /link pointing to /data,
    // /link/new.txt becomes /data/new.txt, the key it will also have once created as a plain file.
    if (path.has_filename() && path.has_parent_path()) {
        auto parent = fs::canonical(path.parent_path(), ec);
        if (!ec) return parent / path.filename();
    }
    // Nothing could be resolved, so the path serves as written, and different spellings of it are
    // different keys.
    if (path.is_absolute()) return path;
    auto cwd = fs::current_path(ec);
    if (ec) return Err(AppError::file_system_error(fmt::format("Failed to get current directory: {}", ec.message())));
    return cwd / path;
}

async::Task<Result<FileLockGuard>> FileLockManager::acquire(fs::path path, LockMode mode) {
    if (mode == LockMode::Read)
        co_return Err(AppError::file_lock_error("FileLockManager only supports write locks"));
    // Named callable: GCC 12 mishandles lambda temporaries inside co_await.
    auto work = [path] { return normalize_path_for_lock(path); };
    auto normalized = co_await async::spawn_blocking(std::move(work));
    if (!normalized) co_return Err(std::move(normalized).error());
    auto granted = co_await acquire_normalized(std::move(*normalized), mode);
    co_return granted;
}

async::Task<Result<FileLockGuard>> FileLockManager::acquire_normalized(fs::path normalized, LockMode mode) {
    // Counted from here, so the time spent resolving the path is not part of the limit.
    const auto deadline = clock_->monotonic_now() + kAcquireTimeout;
    for (;;) {
        std::optional<FileLockId> granted;
        {
            std::lock_guard lock(mutex_);
            // Looked up and inserted under one lock, so that two waiters cannot both find the path
            // free. There is no queue: after a release, whoever polls first gets it.
            if (!active_locks_.contains(normalized)) {
                granted = FileLockId::generate();
                active_locks_.emplace(normalized, FileLockInfo{*granted, normalized, mode});
            }
        }
        if (granted) {
            LOG_DEBUG(kLogTarget, "Acquired write lock on {}", normalized.string());
            co_return FileLockGuard(std::move(*granted), std::move(normalized), shared_from_this());
        }
        // Tested after a try, so a free path is granted even when the last sleep ran past the
        // deadline.
        if (clock_->monotonic_now() >= deadline)
            co_return Err(AppError::file_lock_error(
                fmt::format("Timed out waiting for write lock on {}", normalized.string())));
        // The mutex is released by now; held across the sleep, it would block the very release
        // being waited for.
        co_await async::sleep(kPollInterval);
    }
}

Result<void> FileLockManager::release_internal(const FileLockId& id, const fs::path& path) {
    bool released = false;
    {
        std::lock_guard lock(mutex_);
        auto it = active_locks_.find(path);
        // The id must match too, so that a guard removes only its own grant and not a later
        // holder's. No match still counts as success.
        if (it != active_locks_.end() && it->second.id == id) {
            active_locks_.erase(it);
            released = true;
        }
    }
    if (released) LOG_DEBUG(kLogTarget, "Released write lock on {}", path.string());
    return {};
}

// Expects the path in its resolved form, as the map's keys are; the copy stays valid after the
// entry is gone.
std::optional<FileLockInfo> FileLockManager::lock_info(const fs::path& normalized) const {
    std::lock_guard lock(mutex_);
    auto it = active_locks_.find(normalized);
    if (it == active_locks_.end()) return std::nullopt;
    return it->second;
}

std::size_t FileLockManager::active_lock_count() const {
    std::lock_guard lock(mutex_);
    return active_locks_.size();
}

} // namespace tovalo::utils::locking
