// The preview cache's process-wide locks by key, the lease beside each asset
// and the hourly clean-up of expired assets and left-over temporary files.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace tovalo::platform::async {
class AsyncMutex;
}

namespace tovalo::commands::filesystem::content::preview_assets {

inline constexpr std::uint64_t kCleanupIntervalSeconds = 3'600;
inline constexpr std::uint64_t kLeaseLifetimeSeconds = 21'600;

namespace cache_clock {
// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_seconds();
// Replaces the wall clock (tests); an empty function restores the system's.
void set_unix_seconds_source(std::function<std::uint64_t()> source);
} // namespace cache_clock

// Unix seconds at which the last clean-up began; 0 until the first.
std::atomic<std::uint64_t>& last_cleanup_seconds();

// The shared lock of a key (bytes that are not UTF-8 become U+FFFD): a cache
// file's path, or "preview-source:" and a source's canonical path.
std::shared_ptr<platform::async::AsyncMutex> asset_lock(std::string_view key);
// Locks still registered, for tests of the pruning.
std::size_t asset_lock_count();

std::filesystem::path lease_path(const std::filesystem::path& asset);
// Writes the current Unix seconds; a failure is logged, never returned.
platform::async::Task<void> refresh_lease(std::filesystem::path lease);

// Runs a clean-up pass when the last one began at least an hour ago.
platform::async::Task<void> cleanup_if_due(std::filesystem::path root);
// Removes a file without a lease whose modification time is before `cutoff`.
platform::async::Task<void> remove_if_stale(std::filesystem::path path, std::uint64_t cutoff);
// Removes a lease before `cutoff` together with its asset.
platform::async::Task<void> remove_stale_pair(std::filesystem::path lease, std::uint64_t cutoff);

} // namespace tovalo::commands::filesystem::content::preview_assets
