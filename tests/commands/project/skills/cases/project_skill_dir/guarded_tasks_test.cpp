// The order of skill work: project locks, admission permits and guarded tasks,
// with work that blocks until the test lets it go.
#include "commands/project/skills/cases/project_skill_dir/guarded_tasks.hpp"

#include "platform/async/clock.hpp"
#include "support/async_runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovalo::commands::project::skills::cases::project_skill_dir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::async::RwLock;
using platform::async::Task;
using tovalo::testing::eventually;
using tovalo::testing::make_runtime;
using tovalo::testing::run;

// Work that blocks until opened (bounded only against a hang), recording when
// it runs.
class Works {
public:
    // Opens what is still closed, so work that is left over does not sit out the whole hang guard.
    ~Works() { open_all(); }

    // The gate is fetched here and not when the work runs, so open() and open_all() reach it even
    // if the work has not started. The closure keeps a pointer to this object, which must
    // therefore outlive it.
    SkillWork<int> blocking(const std::string& name) {
        auto gate = gate_of(name);
        return [this, name, gate] {
            record("+" + name);
            gate.wait_for(tovalo::testing::kHangGuard);
            record("-" + name);
            return SkillTaskResult<int>(1);
        };
    }
    // The flag makes a second call harmless: setting a promise twice would throw. Tests rely on
    // this when they open one gate and later call open_all().
    void open(const std::string& name) {
        std::lock_guard g(mutex_);
        if (!opened_[name]) {
            promises_[name].set_value();
            opened_[name] = true;
        }
    }
    // The names are copied first and the lock is dropped before open() is called, because open()
    // takes the same non-recursive mutex. Only gates that exist at this moment are opened.
    void open_all() {
        std::vector<std::string> names;
        {
            std::lock_guard g(mutex_);
            for (auto& [name, _] : promises_) names.push_back(name);
        }
        for (auto& name : names) open(name);
    }
    std::vector<std::string> journal() {
        std::lock_guard g(mutex_);
        return journal_;
    }
    bool saw(const std::string& entry) {
        auto j = journal();
        return std::ranges::find(j, entry) != j.end();
    }
    int running() {
        std::lock_guard g(mutex_);
        return running_;
    }
    // A high-water mark, so an overlap that was over before the test looked is still noticed.
    int most_running() {
        std::lock_guard g(mutex_);
        return most_running_;
    }

private:
    // A promise gives out its future only once, so the shared future is kept and each later
    // request for the name gets a copy of it.
    std::shared_future<void> gate_of(const std::string& name) {
        std::lock_guard g(mutex_);
        auto& shared = futures_[name];
        if (!shared.valid()) shared = promises_[name].get_future().share();
        return shared;
    }
    // Counters and journal change under one lock and so agree with each other. The first character
    // decides the direction: "+l1" adds a running work, "-l1" takes one away.
    void record(std::string entry) {
        std::lock_guard g(mutex_);
        running_ += entry[0] == '+' ? 1 : -1;
        most_running_ = std::max(most_running_, running_);
        journal_.push_back(std::move(entry));
    }

    std::mutex mutex_;
    std::map<std::string, std::promise<void>> promises_;
    std::map<std::string, std::shared_future<void>> futures_;
    std::map<std::string, bool> opened_;
    std::vector<std::string> journal_;
    int running_ = 0;
    int most_running_ = 0;
};

// The permits checked here come from free functions and not from the fixture, so a task that
// outlived its test could disturb the next one. Tear-down therefore waits until everything has
// drained.
class GuardedTasksTest : public ::testing::Test {
public:
    void SetUp() override {
        // Only the parent can be made canonical, because the two folders do not exist yet.
        a = fs::canonical(tmp.path()) / "a";
        b = fs::canonical(tmp.path()) / "b";
        fs::create_directories(a);
        fs::create_directories(b);
    }
    void TearDown() override {
        // This has to come first: blocked work keeps its permits, and the waits below would run
        // out.
        works.open_all();
        // Every started task ends and gives back its permits.
        EXPECT_TRUE(eventually([] { return project_skill_reads().available() == 2 && project_skill_writes().available() == 1; }));
        // The permits go back before a task's result is stored: the fixture,
        // which the storing coroutine writes into, must outlive every store.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard g(results_mutex);
            return stored == started;
        }));
    }

    // Starts the task and keeps its result under `name`.
    template <class T>
    void start(const std::string& name, Task<SkillTaskResult<T>> task) {
        {
            // Counted before the task is spawned. Otherwise tear-down could find both counters
            // equal while a task was still on its way.
            std::lock_guard g(results_mutex);
            ++started;
        }
        // The task and the name move into the coroutine's frame, but the fixture is held by
        // reference, which is why it must not go away before the last result is stored.
        platform::async::spawn(*rt, [](Task<SkillTaskResult<T>> t, GuardedTasksTest& self, std::string n) -> Task<void> {
            auto r = co_await std::move(t);
            std::lock_guard g(self.results_mutex);
            self.results[n] = r ? "ok" : r.error();
            ++self.stored;
        }(std::move(task), *this, name));
    }
    void read(const std::string& name, const fs::path& project) {
        start<int>(name, run_project_skill_read<int>(project, "project skill listing", works.blocking(name)));
    }
    void write(const std::string& name, const fs::path& project) {
        start<int>(name, run_project_skill_write<int>(project, "skill sync", works.blocking(name)));
    }
    // Runs the lookup to its end. The returned pointer is what keeps the lock alive, so a test
    // that wants to watch the lock its tasks use has to hold on to it.
    std::shared_ptr<RwLock> lock_of(const fs::path& project) { return run(*rt, project_skill_lock(project)); }
    // Empty until the task has stored its outcome; afterwards "ok" or the text of its error.
    std::optional<std::string> result(const std::string& name) {
        std::lock_guard g(results_mutex);
        auto it = results.find(name);
        return it == results.end() ? std::nullopt : std::optional(it->second);
    }
    // Long enough for a task that could start to have started.
    static void settle() { std::this_thread::sleep_for(100ms); }

    tovalo::testing::TempDir tmp;
    fs::path a, b;
    std::unique_ptr<platform::async::Runtime> rt = make_runtime();
    Works works;
    std::mutex results_mutex;
    std::map<std::string, std::string> results;
    int started = 0;
    int stored = 0;
};

TEST_F(GuardedTasksTest, TwoReadsRunTogetherAndAThirdOfAnyProjectWaits) {
    read("l1", a);
    read("l2", a);
    ASSERT_TRUE(eventually([&] { return works.running() == 2; }));
    // Project b has no other work and its lock is free. Only the two read permits, both taken by
    // a's reads, can hold this one back.
    read("l3", b);
    settle();
    EXPECT_FALSE(works.saw("+l3"));
    works.open("l1");
    ASSERT_TRUE(eventually([&] { return works.saw("+l3"); }));
    works.open_all();
    // A task gives its permit back before its result is stored: l3 may end
    // before l1's result is in.
    ASSERT_TRUE(eventually([&] { return result("l3").has_value() && result("l1").has_value(); }));
    // The peak covers the whole test, so l3 did not overlap with both of the others even for a
    // moment.
    EXPECT_EQ(works.most_running(), 2);
    EXPECT_EQ(result("l1"), "ok");
}

TEST_F(GuardedTasksTest, AWriteWaitsForReadsOfItsProjectAndLaterReadsWaitForIt) {
    auto lock = lock_of(a);
    read("l1", a);
    ASSERT_TRUE(eventually([&] { return works.saw("+l1"); }));
    write("s", a);
    // The write must be seen in the queue before l2 is started, or the two could queue up in
    // either order.
    ASSERT_TRUE(eventually([&] { return lock->waiting() == 1; }));
    read("l2", a);
    ASSERT_TRUE(eventually([&] { return lock->waiting() == 2; }));
    settle();
    // A read permit is free and l1 holds the lock only for reading, so l2 could have joined it. It
    // is the queued write that keeps it back, which stops a stream of reads from starving writes.
    EXPECT_FALSE(works.saw("+l2"));
    works.open("l1");
    ASSERT_TRUE(eventually([&] { return works.saw("+s"); }));
    settle();
    EXPECT_FALSE(works.saw("+l2"));
    works.open("s");
    // Opened ahead of time, so l2 runs straight through as soon as the write lets go of the lock.
    works.open("l2");
    ASSERT_TRUE(eventually([&] { return result("l2").has_value(); }));
    // Each work ends before the next one begins, so neither the write nor the later read
    // overlapped with anything.
    EXPECT_EQ(works.journal(), (std::vector<std::string>{"+l1", "-l1", "+s", "-s", "+l2", "-l2"}));
}

TEST_F(GuardedTasksTest, WritesOfDifferentProjectsNeverOverlap) {
    write("sync-a", a);
    ASSERT_TRUE(eventually([&] { return works.saw("+sync-a"); }));
    // The lock of b is free, so what this write waits for is the single write permit held by
    // sync-a.
    write("delete-b", b);
    settle();
    EXPECT_FALSE(works.saw("+delete-b"));
    // Reads of another project are not held back by a write.
    read("l-b", b);
    // That this read starts also shows that the waiting delete-b holds no lock on b in the
    // meantime. If it did, the read would be stuck until sync-a was done.
    ASSERT_TRUE(eventually([&] { return works.saw("+l-b"); }));
    works.open("l-b");
    ASSERT_TRUE(eventually([&] { return works.saw("-l-b"); }));
    settle();
    EXPECT_FALSE(works.saw("+delete-b"));
    works.open("sync-a");
    ASSERT_TRUE(eventually([&] { return works.saw("+delete-b"); }));
    works.open_all();
    ASSERT_TRUE(eventually([&] { return result("delete-b").has_value(); }));
    auto j = works.journal();
    auto pos = [&](const std::string& e) { return std::ranges::find(j, e) - j.begin(); };
    // The end of the first write is journaled before the start of the second, although they touch
    // different projects.
    EXPECT_LT(pos("-sync-a"), pos("+delete-b"));
}

TEST_F(GuardedTasksTest, ProjectsAreKeyedByCanonicalPathOrTheirComponents) {
    fs::create_directory_symlink(a, tmp.path() / "link");
    // Holding this pointer matters: without an owner the entry would die after each lookup, and
    // the comparisons below would meet new locks.
    auto lock = lock_of(a);
    EXPECT_EQ(lock_of(fs::path(a.native() + "/")), lock);
    EXPECT_EQ(lock_of(tmp.path() / "link"), lock);
    EXPECT_EQ(lock_of(a / "."), lock);

    // A missing folder is keyed by its text, component by component.
    const fs::path missing = a / "missing";
    auto by_text = lock_of(missing);
    // Doubled and trailing separators do not count, so both spellings come down to the same
    // components.
    EXPECT_EQ(lock_of(fs::path(a.native() + "//missing/")), by_text);
    // The folder "x" does not exist either, so the path cannot be resolved and its ".." is not
    // folded away. The key keeps the extra components and differs.
    EXPECT_NE(lock_of(a / "x" / ".." / "missing"), by_text);
    // A relative spelling is not made absolute first, so it gets a lock of its own.
    EXPECT_NE(lock_of(missing.lexically_relative(fs::current_path())), by_text);
}

TEST_F(GuardedTasksTest, ADeadLockIsPrunedAndTheNextRequestGetsANewOne) {
    // The only owner is the temporary returned by the lookup, gone at the end of this statement.
    // An expired pointer shows that the registry itself does not keep locks alive.
    std::weak_ptr<RwLock> first = lock_of(a);
    EXPECT_TRUE(first.expired());
    auto other = lock_of(b); // prunes a's dead entry
    EXPECT_EQ(project_skill_lock_entries(), 1u);
    // b's lock is still owned by "other", so its entry survives this lookup and the count rises to
    // two.
    auto again = lock_of(a);
    EXPECT_EQ(project_skill_lock_entries(), 2u);
    EXPECT_NE(again, nullptr);
}

TEST_F(GuardedTasksTest, ACallerThatStopsWaitingDoesNotCancelAStartedTask) {
    auto lock = lock_of(a);
    // The caller's bound follows a clock of its own, so that it runs out only
    // once the work has started, however slowly the machine gets there.
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto caller = make_runtime(clock);
    auto waited = tovalo::testing::start(
        *caller, platform::async::timeout(
                     300ms, [](fs::path project, SkillWork<int> work) -> Task<SkillTaskResult<int>> {
                         // The caller waits on the task from inside the timeout, so when the bound
                         // runs out it is this waiting coroutine that is given up, not the work
                         // already under way.
                         auto t = run_project_skill_write<int>(project, "skill sync", std::move(work));
                         auto r = co_await std::move(t);
                         co_return r;
                     }(a, works.blocking("s"))));
    ASSERT_TRUE(eventually([&] { return works.saw("+s"); }));
    // The clock moves by exactly the bound, and only after "+s" was seen, so the timeout cannot
    // strike before the work has begun.
    tovalo::testing::advance_when_asleep(*caller, *clock, 1, 300ms);
    // The caller has its answer while the work still blocks.
    ASSERT_TRUE(waited.wait());
    // The bound ran out while the work still blocked: it goes on, holding both.
    ASSERT_TRUE(works.saw("+s"));
    EXPECT_FALSE(works.saw("-s"));
    EXPECT_TRUE(lock->write_locked());
    // The abandoned work still occupies the lock and the only write permit. If either went back
    // early, another write could run beside it on the same files.
    EXPECT_EQ(project_skill_writes().available(), 0u);
    works.open("s");
    ASSERT_TRUE(eventually([&] { return works.saw("-s") && !lock->write_locked(); }));
    ASSERT_TRUE(eventually([&] { return project_skill_writes().available() == 1; }));
}

TEST_F(GuardedTasksTest, AWorkThatThrowsFailsWithTheLabelAndReleasesEverything) {
    auto lock = lock_of(a);
    SkillWork<int> work = []() -> SkillTaskResult<int> { throw std::runtime_error("boom"); };
    auto r = run(*rt, run_project_skill_read<int>(a, "skill verification", std::move(work)));
    ASSERT_FALSE(r);
    // The message is the label, then " task failed: ", then the exception's text.
    EXPECT_EQ(r.error(), "skill verification task failed: boom");
    // The exception must not skip the release: no reader is left on the lock and both read permits
    // are back.
    EXPECT_EQ(lock->readers(), 0u);
    EXPECT_EQ(project_skill_reads().available(), 2u);

    SkillWork<int> failing = [] { return SkillTaskResult<int>(std::unexpected("own failure")); };
    auto own = run(*rt, run_project_skill_read<int>(a, "skill verification", std::move(failing)));
    // An error that the work returns itself is passed on unchanged. Only a thrown one gets the
    // label in front.
    EXPECT_EQ(own, SkillTaskResult<int>(std::unexpected("own failure")));
}

} // namespace
} // namespace tovalo::commands::project::skills::cases::project_skill_dir
