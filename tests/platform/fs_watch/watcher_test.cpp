/*
 * Runs a file watcher on temporary trees and checks which changes reach its handler. The handler
 * runs on the watcher's thread, so the tests share what it reports through a mutex and a condition
 * variable. Most waits are for a particular path, and absence is checked only after a later marker
 * change has arrived. The remaining cases cover a full kernel queue, a missing path and the
 * watcher's shutdown.
 */
#include "platform/fs_watch/watcher.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::platform::fs_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the notification thread reports.
class Recorder {
public:
    // The handler captures `this`, so the recorder must outlive the watcher; the tests declare it
    // first, which destroys it last.
    ChangeHandler handler() {
        return [this](Result<Change> change) {
            std::lock_guard lock(mutex_);
            if (change) {
                // One change may name several paths; each gets its own entry with the same kind,
                // and a change without paths adds none.
                for (const auto& path : change->paths) seen_.push_back({change->kind, path});
            } else {
                errors_.push_back(change.error().to_string());
            }
            ready_.notify_all();
        };
    }

    // Waits at most 3 s for a change of `path`.
    bool wait_for(const fs::path& path, std::optional<ChangeKind> kind = std::nullopt) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait, so a change that came before the call
        // counts too, back to the last clear().
        return ready_.wait_for(lock, 3s, [&] { return saw_locked(path, kind); });
    }
    // Answers at once, without waiting: false means only that nothing has been recorded yet.
    bool saw(const fs::path& path) {
        std::lock_guard lock(mutex_);
        return saw_locked(path, std::nullopt);
    }
    // Returns a copy made under the lock, so the caller can walk it while the watcher's thread
    // goes on recording.
    std::vector<std::pair<ChangeKind, fs::path>> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    // The caller must hold `mutex_`, which cannot be locked twice by one thread. An empty `kind`
    // matches a change of whatever kind.
    bool saw_locked(const fs::path& path, std::optional<ChangeKind> kind) const {
        for (const auto& [k, p] : seen_)
            if (p == path && (!kind || *kind == k)) return true;
        return false;
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::pair<ChangeKind, fs::path>> seen_;
    std::vector<std::string> errors_;
};

// The stream closes on return, so the text has been handed to the kernel before the test goes on.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(FsWatchTest, RecursiveWatchCoversExistingCreatedAndMovedInDirectories) {
    testing::TempDir dir;
    const fs::path root = dir.path() / "tree";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(dir.path() / "outside" / "inner");
    Recorder recorder;
    auto watcher = Watcher::create(recorder.handler());
    ASSERT_TRUE(watcher) << watcher.error().to_string();
    ASSERT_TRUE((*watcher)->watch(root, Recursion::Recursive));

    write_file(root / "a" / "b" / "deep.txt", "x");
    EXPECT_TRUE(recorder.wait_for(root / "a" / "b" / "deep.txt", ChangeKind::Create));

    // A directory made after the watch started is watched as well.
    fs::create_directories(root / "new");
    // Wait for the folder's own report before writing into it, so that the next step tests the new
    // watch and not a race with its setup.
    ASSERT_TRUE(recorder.wait_for(root / "new", ChangeKind::Create));
    write_file(root / "new" / "file.txt", "x");
    EXPECT_TRUE(recorder.wait_for(root / "new" / "file.txt"));

    // So is one moved in from outside, with its own subdirectories.
    fs::rename(dir.path() / "outside", root / "moved");
    ASSERT_TRUE(recorder.wait_for(root / "moved", ChangeKind::Other));
    write_file(root / "moved" / "inner" / "file.txt", "x");
    EXPECT_TRUE(recorder.wait_for(root / "moved" / "inner" / "file.txt"));

    // A directory moved out reports no more changes under its old name.
    fs::rename(root / "a", dir.path() / "gone");
    // The move must have been reported before the record is cleared; otherwise its late entry
    // could land among the new ones.
    ASSERT_TRUE(recorder.wait_for(root / "a", ChangeKind::Other));
    recorder.clear();
    write_file(dir.path() / "gone" / "b" / "late.txt", "x");
    // Written after the late file, so the absence is checked once a newer change has come through,
    // with no fixed sleep.
    write_file(root / "marker.txt", "x");
    ASSERT_TRUE(recorder.wait_for(root / "marker.txt"));
    EXPECT_FALSE(recorder.saw(root / "a" / "b" / "late.txt"));
}

TEST(FsWatchTest, OnlyChangesAreReportedAndNonRecursiveStaysAtItsLevel) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "sub");
    write_file(dir.path() / "read.txt", "content");
    Recorder recorder;
    auto watcher = Watcher::create(recorder.handler());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(dir.path(), Recursion::NonRecursive));

    {
        // Reading must leave no trace: the loop at the end rejects an Access entry for whichever
        // path.
        std::ifstream in(dir.path() / "read.txt");
        std::string text;
        in >> text;
        EXPECT_EQ(text, "content");
    }
    write_file(dir.path() / "sub" / "nested.txt", "x");
    std::ofstream(dir.path() / "read.txt", std::ios::app) << "more";
    ASSERT_TRUE(recorder.wait_for(dir.path() / "read.txt", ChangeKind::Modify));
    // A last change at the watched level, waited for so that the earlier events have had their
    // turn before the record is examined.
    write_file(dir.path() / "last.txt", "x");
    ASSERT_TRUE(recorder.wait_for(dir.path() / "last.txt"));
    for (const auto& [kind, path] : recorder.seen()) {
        EXPECT_NE(kind, ChangeKind::Access) << path;
        EXPECT_NE(path, dir.path() / "sub" / "nested.txt");
    }
}

// A handler that stalls lets the kernel's queue fill up; what was lost is
// reported as an overflow rather than silently.
TEST(FsWatchTest, AFullKernelQueueIsReportedAsAnOverflow) {
    testing::TempDir dir;
    // What the handler captures is declared before the watcher, so it still exists while the
    // watcher is being destroyed.
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    bool overflowed = false;
    auto watcher = Watcher::create([&](Result<Change> change) {
        std::unique_lock lock(mutex);
        // Waiting gives up the mutex, so the test can take it to set `release`. Once that is set,
        // the remaining calls pass straight through; the time limit keeps a failed test from
        // blocking the thread for good.
        cv.wait_for(lock, 5s, [&] { return release; });
        if (change && change->overflowed) overflowed = true;
        cv.notify_all();
    });
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(dir.path(), Recursion::NonRecursive));
    // The default stands when the limit cannot be opened for reading. The bound below keeps the
    // write loop from growing without end on a system with a huge queue.
    int queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    ASSERT_LT(queued, 1 << 20);
    // Writes to two files in turn: the kernel merges only identical events
    // that follow each other.
    std::ofstream a(dir.path() / "a.txt"), b(dir.path() / "b.txt");
    // Each round makes two writes, and the flush sends each out on its own: a limit of 16384 gives
    // 32968 writes, about twice what the queue holds.
    for (int i = 0; i < queued + 100; ++i) {
        (a << 'x').flush();
        (b << 'y').flush();
    }
    // Declared after the watcher, so the lock is released before the watcher is destroyed and a
    // handler call waiting for the mutex can finish.
    std::unique_lock lock(mutex);
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return overflowed; }));
}

TEST(FsWatchTest, AMissingPathCannotBeWatched) {
    testing::TempDir dir;
    Recorder recorder;
    auto watcher = Watcher::create(recorder.handler());
    ASSERT_TRUE(watcher);
    // Both modes must fail in the call itself with the same message, rather than later through the
    // handler.
    for (auto recursion : {Recursion::Recursive, Recursion::NonRecursive}) {
        auto watched = (*watcher)->watch(dir.path() / "missing", recursion);
        ASSERT_FALSE(watched);
        EXPECT_EQ(watched.error().to_string(), "File system error: Failed to watch '" +
                                                   (dir.path() / "missing").string() +
                                                   "': No such file or directory");
    }
}

TEST(FsWatchTest, DroppingTheWatcherEndsItsThreadPromptly) {
    testing::TempDir dir;
    Recorder recorder;
    // The watch thread waits without a time-out: a drop that did not wake it
    // would never return.
    for (int i = 0; i < 20; ++i) {
        // The result owns the watcher and ends with each pass, so every round starts and drops one
        // while the recorder lives on.
        auto watcher = Watcher::create(recorder.handler());
        ASSERT_TRUE(watcher);
        ASSERT_TRUE((*watcher)->watch(dir.path(), Recursion::Recursive));
    }
}

} // namespace
} // namespace tovalo::platform::fs_watch
