/*
 * Runs the Git views for callers inside the process, mostly by handing the arguments straight to
 * git_ops. Only the change summary has logic of its own: it looks in a one-entry cache, runs Git
 * on a miss and stores a success. Its lock is taken twice, once to look and once to store, with
 * the Git run between the two.
 */
#include "commands/filesystem/git_commands/git_commands.hpp"

#include "commands/filesystem/git/git_ops/changes_key.hpp"
#include "commands/filesystem/git/git_ops/detail.hpp"
#include "commands/filesystem/git/git_ops/patch.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"

#include <chrono>
#include <mutex>

namespace tovalo::commands::filesystem::git_commands {

namespace async = platform::async;
using git::git_types::GitDiffDetailResponse;

namespace {

// The comparison with this is strict: an entry stored at 10.000 s still answers at 11.499 s, and a
// call at 11.500 s runs Git again.
constexpr auto kDiffDetailFreshFor = std::chrono::milliseconds(1500);

struct CachedDiffDetail {
    std::string project_directory;
    // Taken after Git has finished, so the age counts from the end of the run and a slow run does
    // not use up its own freshness.
    std::chrono::steady_clock::time_point stored_at;
    GitDiffDetailResponse response;
};

// One answer for the whole process, under an asynchronous lock that is never
// held while Git runs.
struct DiffDetailCache {
    async::AsyncMutex mutex;
    std::optional<CachedDiffDetail> entry;
};

DiffDetailCache& diff_detail_cache() {
    static DiffDetailCache cache;
    return cache;
}

// Guards the clock pointer below. It is held while the test clock is read, so that clock must not
// call back into the setter: this mutex is not recursive.
std::mutex clock_mutex;
std::shared_ptr<async::Clock> test_clock;

std::chrono::steady_clock::time_point monotonic_now() {
    std::lock_guard lock(clock_mutex);
    return test_clock ? test_clock->monotonic_now() : std::chrono::steady_clock::now();
}

} // namespace

async::Task<GitResult<GitDiffDetailResponse>> get_git_diff_detail_command(std::string project_directory) {
    DiffDetailCache& cache = diff_detail_cache();
    {
        auto guard = co_await cache.mutex.lock();
        // The block ends the lock before Git starts. Two callers that miss together therefore both
        // run Git, and the one that stores last leaves its entry.
        if (cache.entry && cache.entry->project_directory == project_directory &&
            monotonic_now() - cache.entry->stored_at < kDiffDetailFreshFor)
            co_return cache.entry->response;
    }
    auto computed = co_await git::git_ops::detail::get_git_diff_detail(project_directory);
    // A failure returns before the store, so it leaves the earlier entry as it was and the next
    // call past its age tries Git again.
    if (!computed) co_return computed;
    auto guard = co_await cache.mutex.lock();
    // The directory can be moved only here, since the Git run above needed it too. The response is
    // copied because the caller still gets its own.
    cache.entry = CachedDiffDetail{std::move(project_directory), monotonic_now(), *computed};
    co_return computed;
}

async::Task<GitResult<git::git_types::GitFileDiffPatchResponse>> get_git_file_diff_patch_command(
    std::string project_directory, std::string path, std::optional<std::uint64_t> max_bytes) {
    co_return co_await git::git_ops::patch::get_git_file_diff_patch(std::move(project_directory), std::move(path),
                                                                    max_bytes);
}

async::Task<GitResult<git::git_types::GitStatusSnapshotResponse>> get_git_status_snapshot_command(
    std::string project_directory, std::optional<std::uint64_t> max_lines) {
    co_return co_await git::git_ops::status::get_git_status_snapshot(std::move(project_directory), max_lines);
}

async::Task<GitResult<std::string>> git_changes_key(std::string project_directory) {
    co_return co_await git::git_ops::get_git_changes_key(std::move(project_directory));
}

#ifdef TOVALO_TEST_SEAMS
void set_diff_detail_clock_for_tests(std::shared_ptr<async::Clock> clock) {
    std::lock_guard lock(clock_mutex);
    test_clock = std::move(clock);
}

void reset_diff_detail_cache_for_tests() {
    DiffDetailCache& cache = diff_detail_cache();
    auto guard = cache.mutex.try_lock();
    cache.entry.reset();
}
#endif

} // namespace tovalo::commands::filesystem::git_commands
