/*
 * Exercises write locks that are keyed by normalized path and held for as long as their guard
 * lives. The tests drive the asynchronous acquire from ordinary threads through one blocking
 * helper, then read the manager's map to see who holds what. Contention is shown by a second
 * thread that polls while the first guard is alive. The timeout case puts manager and waiter on
 * one manual clock, so thirty seconds pass without being waited for.
 */
#include "utils/locking/manager.hpp"

#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

namespace tovalo::utils::locking {
namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
using namespace std::chrono_literals;
using testing::TempDir;

// Two results are folded into one here. An empty outcome of block_on means the hang guard ran out,
// and it becomes an internal error so that it can't pass for the manager's own lock timeout.
// Otherwise the manager's result is moved out, and the guard in it now belongs to the caller. A
// null runtime means the global one.
Result<FileLockGuard> acquire_now(const std::shared_ptr<FileLockManager>& m, fs::path p, LockMode mode = LockMode::Write,
                                  async::Runtime* rt = nullptr) {
    auto r = async::block_on(rt ? *rt : async::Runtime::global(), m->acquire(std::move(p), mode), tovalo::testing::kHangGuard);
    if (!r) return Err(AppError::internal_error("block_on limit passed"));
    return std::move(*r);
}

TEST(FileLockManager, FreePathIsGrantedAndReleasedOnDrop) {
    TempDir tmp;
    auto manager = FileLockManager::create();
    const fs::path file = tmp.path() / "a.txt";
    // The file does not exist, so only its folder can be made canonical; the name is joined on
    // afterwards, as the manager does for its key.
    const fs::path normalized = fs::canonical(tmp.path()) / "a.txt";
    {
        auto guard = acquire_now(manager, file);
        ASSERT_TRUE(guard) << guard.error().to_string();
        EXPECT_EQ(guard->path(), normalized);
        auto info = manager->lock_info(normalized);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->id, guard->id());
        EXPECT_EQ(info->mode, LockMode::Write);
        EXPECT_EQ(guard->id().value.size(), 36u);
        EXPECT_EQ(guard->id().value[14], '4');
    }
    EXPECT_EQ(manager->active_lock_count(), 0u);
}

TEST(FileLockManager, ReadModeIsRefusedWithoutTouchingTheMap) {
    TempDir tmp;
    auto manager = FileLockManager::create();
    auto r = acquire_now(manager, tmp.path() / "x", LockMode::Read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::file_lock_error("FileLockManager only supports write locks"));
    EXPECT_EQ(manager->active_lock_count(), 0u);
}

TEST(FileLockManager, SecondWriterWaitsForTheFirst) {
    TempDir tmp;
    auto manager = FileLockManager::create();
    const fs::path file = tmp.path() / "shared.txt";
    // Held in an optional so that the lock can be dropped at a chosen moment, by reset, while the
    // second thread is still waiting.
    auto first = std::make_optional(acquire_now(manager, file));
    ASSERT_TRUE(*first);

    auto second = std::async(std::launch::async, [&] { return acquire_now(manager, file); });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    first.reset();
    // Granted by a poll: the 30-second limit would have ended it with an
    // error, which the check below tells from a grant.
    ASSERT_EQ(second.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    auto granted = second.get();
    ASSERT_TRUE(granted) << granted.error().to_string();
    // One entry, not two: the first holder's went with its guard, and this one belongs to the
    // guard in granted.
    EXPECT_EQ(manager->active_lock_count(), 1u);
}

TEST(FileLockManager, SecondWriterTimesOutAfterThirtySecondsNotBefore) {
    TempDir tmp;
    auto clock = std::make_shared<async::ManualClock>();
    auto manager = FileLockManager::create(clock);
    const fs::path file = tmp.path() / "held.txt";
    auto holder = acquire_now(manager, file);
    ASSERT_TRUE(holder);

    // The waiter polls on a runtime that follows the manual clock too, so
    // its first poll sleep shows that it has taken its deadline.
    auto rt = testing::make_runtime(clock);
    auto waiter = std::async(std::launch::async, [&] { return acquire_now(manager, file, LockMode::Write, rt.get()); });
    // Puts the clock at 29.990 s after the waiter's start, 10 ms short of the limit. The real 200
    // ms wait that follows gives a waiter that ends too early the time to show it.
    testing::advance_when_asleep(*rt, *clock, 1, 29s + 990ms);
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    // These last 10 ms reach exactly 30 s, so the limit itself already counts as passed.
    testing::advance_when_asleep(*rt, *clock, 1, 10ms);
    ASSERT_EQ(waiter.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    auto r = waiter.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::file_lock_error("Timed out waiting for write lock on " +
                                                   (fs::canonical(tmp.path()) / "held.txt").string()));
    // The holder keeps its lock; the failed acquire left nothing behind.
    EXPECT_EQ(manager->active_lock_count(), 1u);
    EXPECT_EQ(manager->lock_info(holder->path())->id, holder->id());
}

TEST(FileLockManager, SpellingsOfOnePathLockTheSameKey) {
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    { std::ofstream(dir / "file.txt") << "x"; }
    fs::create_symlink(dir / "file.txt", dir / "link.txt");

    // The first two spellings are relative and depend on the working directory, which the whole
    // process shares. The keys are therefore collected first and the old directory is restored
    // before they are compared.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    fs::create_directory(dir / "sub");
    const fs::path spellings[] = {"file.txt", "./file.txt", dir / "file.txt", dir / "link.txt", dir / "sub" / ".." / "file.txt"};
    std::vector<fs::path> keys;
    for (const auto& p : spellings) {
        auto n = FileLockManager::normalize_path_for_lock(p);
        ASSERT_TRUE(n);
        keys.push_back(*n);
    }
    fs::current_path(old_cwd);
    for (const auto& k : keys) EXPECT_EQ(k, dir / "file.txt");

    // Not created yet: the canonical parent joined with the name.
    EXPECT_EQ(*FileLockManager::normalize_path_for_lock(tmp.path() / "new.txt"), dir / "new.txt");
    // Nothing of it exists: an absolute path is used as passed.
    EXPECT_EQ(*FileLockManager::normalize_path_for_lock("/no/such/dir/f"), fs::path("/no/such/dir/f"));
}

TEST(FileLockManager, StaleGuardReleaseLeavesALaterHolderAlone) {
    TempDir tmp;
    auto manager = FileLockManager::create();
    auto guard = acquire_now(manager, tmp.path() / "f");
    ASSERT_TRUE(guard);
    const auto path = guard->path();
    // A release under an id that does not hold the path still reports success but removes nothing,
    // as the next check shows.
    EXPECT_TRUE(manager->release_internal(FileLockId::generate(), path));
    EXPECT_EQ(manager->lock_info(path)->id, guard->id());
    EXPECT_TRUE(manager->release_internal(guard->id(), path));
    EXPECT_EQ(manager->active_lock_count(), 0u);
    // The guard's own drop now finds no entry: not an error, nothing changes.
    auto other = acquire_now(manager, path);
    ASSERT_TRUE(other);
    // The old guard gives way to a new one on the same path. A release that went by path alone
    // would remove the new holder's entry here and leave a count of 0.
    guard = std::move(other);
    EXPECT_EQ(manager->active_lock_count(), 1u);
}

} // namespace
} // namespace tovalo::utils::locking
