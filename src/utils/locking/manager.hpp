// FileLockManager: serialises writes to the same file inside the process. A
// writer takes a write lock on the file's normalised path; a second writer of
// the same path polls every 10 ms and gives up after 30 seconds. The locks are
// advisory and in memory only; they do not lock the file against other processes.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_fwd.hpp"
#include "utils/locking/types.hpp"
#include "utils/paths/components.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tovalo::utils::locking {

class FileLockManager;

// Holds one write lock until destroyed; keeps the manager alive meanwhile.
class FileLockGuard {
public:
    FileLockGuard(FileLockGuard&& other) noexcept = default;
    FileLockGuard& operator=(FileLockGuard&& other) noexcept;
    FileLockGuard(const FileLockGuard&) = delete;
    FileLockGuard& operator=(const FileLockGuard&) = delete;
    ~FileLockGuard();

    const FileLockId& id() const { return id_; }
    const std::filesystem::path& path() const { return path_; }

private:
    friend class FileLockManager;
    FileLockGuard(FileLockId id, std::filesystem::path path, std::shared_ptr<FileLockManager> manager)
        : id_(std::move(id)), path_(std::move(path)), manager_(std::move(manager)) {}
    void release();

    FileLockId id_;
    std::filesystem::path path_;
    std::shared_ptr<FileLockManager> manager_;
};

class FileLockManager : public std::enable_shared_from_this<FileLockManager> {
public:
    static constexpr std::chrono::seconds kAcquireTimeout{30};
    static constexpr std::chrono::milliseconds kPollInterval{10};

    // `clock` decides the 30-second deadline; null means the runtime's clock.
    static std::shared_ptr<FileLockManager> create(std::shared_ptr<platform::async::Clock> clock = nullptr);

    // Waits for the path's write lock (polling; no queue, no fairness).
    platform::async::Task<Result<FileLockGuard>> acquire(std::filesystem::path path, LockMode mode);

    // Removes the entry of `path` when it still belongs to `id`.
    Result<void> release_internal(const FileLockId& id, const std::filesystem::path& path);

    // The canonical path, else the canonical parent joined with the file name,
    // else the path made absolute against the working directory.
    static Result<std::filesystem::path> normalize_path_for_lock(const std::filesystem::path& path);

    // The entry held for a normalised path, if any.
    std::optional<FileLockInfo> lock_info(const std::filesystem::path& normalized) const;
    std::size_t active_lock_count() const;

private:
    explicit FileLockManager(std::shared_ptr<platform::async::Clock> clock) : clock_(std::move(clock)) {}
    platform::async::Task<Result<FileLockGuard>> acquire_normalized(std::filesystem::path normalized, LockMode mode);

    std::shared_ptr<platform::async::Clock> clock_;
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, FileLockInfo, paths::PathLess> active_locks_;
};

} // namespace tovalo::utils::locking
