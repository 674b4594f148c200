/*
 * Checks how on_main_thread carries a call from a coroutine to the UI thread and brings its result
 * back. The route is the poster installed with set_main_thread_poster; with none installed, the
 * call runs where it is. The tests swap in posters that run the call on a second thread, hold it
 * past its deadline, or drop it, and look at the answer the awaiting side gets.
 */
#include "platform/shell/main_thread.hpp"

#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tovalo::platform::shell {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::run;

// A stand-in UI thread: runs the posted calls in order until it is stopped.
class FakeUiThread {
public:
    FakeUiThread() : thread_([this] { loop(); }) {}
    // The flag is set under the mutex so the loop cannot miss it between testing its condition and
    // going to sleep. The join keeps the queue and mutex alive until the thread is done with them.
    ~FakeUiThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(fn));
        }
        wake_.notify_all();
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    void loop() {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                // Leaves only on an empty queue, so calls posted before the stop still run: with
                // two queued and stopping_ set, both run and the third pass returns.
                if (queue_.empty()) return;
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs outside the lock, so the call may itself post without deadlocking.
            next();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // Declared last so that the mutex, queue and flag exist before loop() starts using them.
    std::thread thread_;
};

// Clears the poster at scope end instead of restoring an earlier one, so guards must not be
// nested. Declare it after whatever its poster captures, so that the poster goes first.
struct PosterGuard {
    explicit PosterGuard(MainThreadPoster poster) { set_main_thread_poster(std::move(poster)); }
    ~PosterGuard() { set_main_thread_poster({}); }
};

TEST(OnMainThread, WithoutAUiThreadTheCallRunsInPlace) {
    auto rt = make_runtime();
    auto answer = run(*rt, on_main_thread([] { return Result<void>(Err(AppError::shell_error("window `x` is closed"))); }));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::ShellError);
}

TEST(OnMainThread, TheWorkerIsFreeWhileTheUiThreadRunsTheCall) {
    FakeUiThread ui;
    PosterGuard guard([&ui](std::function<void()> fn) { ui.post(std::move(fn)); });
    // One worker: if the awaiting task held it, the task that sets the flag
    // could not run and the call would give up.
    auto rt = make_runtime(nullptr, 1);
    auto other_ran = std::make_shared<std::atomic<bool>>(false);
    std::thread::id ran_on;
    auto call = [&ran_on, other_ran, &rt]() -> Result<void> {
        ran_on = std::this_thread::get_id();
        // The flag is a parameter because the coroutine frame keeps its own copy; a capture would
        // die with the temporary lambda.
        platform::async::spawn(*rt, [](std::shared_ptr<std::atomic<bool>> flag) -> platform::async::Task<void> {
            flag->store(true);
            co_return;
        }(other_ran));
        if (!testing::eventually([&] { return other_ran->load(); }, 5000ms)) {
            return Err(AppError::shell_error("the runtime worker was held"));
        }
        return {};
    };
    auto answer = run(*rt, on_main_thread(call));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(ran_on, ui.id());
}

TEST(OnMainThread, AnUnansweredOrDroppedCallIsAShellError) {
    auto rt = make_runtime();
    {
        // Keeps the posted call unrun until the 50 ms deadline has passed.
        std::function<void()> held;
        PosterGuard guard([&held](std::function<void()> fn) { held = std::move(fn); });
        auto answer = run(*rt, on_main_thread([] { return Result<void>{}; }, 50ms));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().to_string(), main_thread_did_not_answer(50ms).to_string());
        EXPECT_NE(answer.error().to_string().find("did not answer within 50 ms"), std::string::npos);
        held(); // the late call finds nobody waiting
    }
    {
        // Destroys the call at once without running it, which must end the wait with an error of
        // its own.
        PosterGuard guard([](std::function<void()>) {});
        auto answer = run(*rt, on_main_thread([] { return Result<void>{}; }));
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().to_string().find("stopped before it ran the call"), std::string::npos);
    }
}

} // namespace
} // namespace tovalo::platform::shell
