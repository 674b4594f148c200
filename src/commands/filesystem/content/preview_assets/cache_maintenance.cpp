/*
 * Keeps the preview cache from growing without end by deleting assets, leases and temporary files
 * that have aged past a cutoff. An asset's age is judged by the modification time of its lease,
 * which refreshing rewrites, or by its own time when it has no lease. One shared registry of named
 * locks keeps deletion and publication of the same asset apart. A shared time stamp lets one
 * caller per interval do the sweep while the others return at once.
 */
#include "commands/filesystem/content/preview_assets/cache_maintenance.hpp"

#include "platform/async/keyed_locks.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

namespace tovalo::commands::filesystem::content::preview_assets {
namespace {

constexpr std::string_view kLogTarget = "commands::filesystem::content::preview_assets";

struct ClockSource {
    std::mutex mutex;
    std::function<std::uint64_t()> source;
};

ClockSource& clock_source() {
    static ClockSource clock;
    return clock;
}

platform::async::KeyedLocks<std::string, platform::async::AsyncMutex>& asset_locks() {
    static platform::async::KeyedLocks<std::string, platform::async::AsyncMutex> registry;
    return registry;
}

enum class Presence { Present, Absent, Unknown };

// Just "no such entry" counts as absent. Other errors, such as denied access, give Unknown, which
// callers treat like an existing lease so that nothing is deleted on a doubt.
Presence presence(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return Presence::Present;
    return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

// Modification time in whole seconds is before `cutoff`; a file without a
// readable time counts as before.
bool modified_before(const std::filesystem::path& path, std::uint64_t cutoff, bool& readable) {
    // With a cutoff of 1000, a file changed at 999.9 is before it and one changed at 1000.5 is
    // not. `readable` lets the caller tell a really old file from one whose time could not be
    // read.
    struct stat st {};
    readable = ::stat(path.c_str(), &st) == 0;
    if (!readable) return true;
    if (st.st_mtim.tv_sec < 0) return true;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) < cutoff;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

namespace cache_clock {

std::uint64_t unix_seconds() {
    {
        auto& clock = clock_source();
        std::lock_guard guard(clock.mutex);
        // The replacement is called with the mutex held, so it must not call
        // set_unix_seconds_source itself.
        if (clock.source) return clock.source();
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void set_unix_seconds_source(std::function<std::uint64_t()> source) {
    auto& clock = clock_source();
    std::lock_guard guard(clock.mutex);
    clock.source = std::move(source);
}

} // namespace cache_clock

// Zero means no sweep has run in this process, so the first call sees the whole clock value as
// elapsed time.
std::atomic<std::uint64_t>& last_cleanup_seconds() {
    static std::atomic<std::uint64_t> seconds{0};
    return seconds;
}

// The key is the path's text, so code that guards the same asset must build the same path.
// Publication and clean-up both use the cache folder joined with the asset's file name.
std::shared_ptr<platform::async::AsyncMutex> asset_lock(std::string_view key) {
    return asset_locks().get(platform::text::from_utf8_lossy(key));
}

std::size_t asset_lock_count() { return asset_locks().size(); }

std::filesystem::path lease_path(const std::filesystem::path& asset) {
    return asset.parent_path() / (platform::text::from_utf8_lossy(asset.filename().string()) + ".lease");
}

namespace {
// Plain function: a lambda written inside a coroutine body frees its captures twice under g++ 12.
platform::async::Task<std::string> write_lease_on_pool(std::filesystem::path lease, std::string text) {
    return platform::async::spawn_blocking([lease = std::move(lease), text = std::move(text)]() -> std::string {
        // Truncating and writing renews the modification time, which is what the clean-up reads;
        // the seconds in the text are not read back here. O_NOFOLLOW makes a symbolic link at the
        // lease's path an error instead of writing through it.
        const int fd = ::open(lease.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return std::strerror(errno);
        std::string failure;
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) failure = std::strerror(errno);
        ::close(fd);
        return failure;
    });
}
} // namespace

platform::async::Task<void> refresh_lease(std::filesystem::path lease) {
    auto error = co_await write_lease_on_pool(lease, std::to_string(cache_clock::unix_seconds()));
    // A failed refresh is logged and does not fail the preview being made.
    if (!error.empty()) LOG_WARN(kLogTarget, "Failed to refresh preview asset lease {}: {}", lease.string(), error);
}

platform::async::Task<void> remove_if_stale(std::filesystem::path path, std::uint64_t cutoff) {
    auto lock = asset_lock(path.string());
    auto guard = co_await lock->lock();
    // Checked again under the lock, because a publisher may have written a lease since the
    // directory was listed.
    if (presence(lease_path(path)) != Presence::Absent) co_return;
    bool readable = false;
    if (modified_before(path, cutoff, readable)) ::unlink(path.c_str());
}

platform::async::Task<void> remove_stale_pair(std::filesystem::path lease, std::uint64_t cutoff) {
    auto name = lease.filename().string();
    // Cutting off the suffix gives the asset's path, so "ab.jpg.lease" leads to "ab.jpg" and to
    // the lock its publisher uses. The name must end in ".lease", as the caller has checked.
    auto asset = lease.parent_path() / name.substr(0, name.size() - std::string_view(".lease").size());
    auto lock = asset_lock(asset.string());
    auto guard = co_await lock->lock();
    bool readable = false;
    const bool stale = modified_before(lease, cutoff, readable);
    // The age is read under the lock, so a lease refreshed in the meantime saves the pair. An
    // unreadable lease also keeps both files, unlike in remove_if_stale.
    if (!readable || !stale) co_return;
    ::unlink(asset.c_str());
    ::unlink(lease.c_str());
}

platform::async::Task<void> cleanup_if_due(std::filesystem::path root) {
    const std::uint64_t now = cache_clock::unix_seconds();
    std::uint64_t last = last_cleanup_seconds().load();
    // A clock set back gives 0 instead of wrapping: with now 50 and last 80, nothing is due.
    const std::uint64_t elapsed = now > last ? now - last : 0;
    if (elapsed < kCleanupIntervalSeconds) co_return;
    // Of several callers that read the same `last`, one succeeds in storing `now` and sweeps; the
    // others leave.
    if (!last_cleanup_seconds().compare_exchange_strong(last, now)) co_return;
    // If the clock is below the lifetime, the subtraction would wrap to a huge cutoff and make
    // every file stale; with 0, no file with a readable time from 1970 on is.
    const std::uint64_t cutoff = now > kLeaseLifetimeSeconds ? now - kLeaseLifetimeSeconds : 0;

    std::error_code ec;
    std::filesystem::directory_iterator entries(root, ec);
    if (ec) co_return;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        const auto path = entries->path();
        const auto name = path.filename().string();
        const bool utf8 = platform::text::is_valid_utf8(name);
        if (utf8 && name.starts_with('.') && ends_with(name, ".tmp")) {
            // Temporary files normally have no lease, so their own age decides. The cutoff spares
            // recent ones, which may still be in use.
            co_await remove_if_stale(path, cutoff);
        } else if (utf8 && ends_with(name, ".lease")) {
            co_await remove_stale_pair(path, cutoff);
        } else if (presence(lease_path(path)) == Presence::Absent) {
            // An asset that has a lease is left to the pass over its ".lease" entry; one without
            // is judged by its own age.
            co_await remove_if_stale(path, cutoff);
        }
    }
    if (ec) LOG_DEBUG(kLogTarget, "Preview cache clean-up stopped early: {}", ec.message());
}

} // namespace tovalo::commands::filesystem::content::preview_assets
