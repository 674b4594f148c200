/*
 * Runs a body on a named thread and records how it ended in a state shared by the handle and the
 * thread. spawn_named_thread sets the outcome under the state's mutex and then notifies; wait_for
 * watches for that signal, while join waits for the thread itself and then reads the outcome.
 * Because the thread holds its own reference to the state, it can finish after the handle is
 * detached or destroyed.
 */
#include "utils/threads/thread.hpp"

#include "platform/log/log.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

namespace tovalo::utils::threads {

namespace {
constexpr std::string_view kTarget = "app::utils::threads";
}

struct ThreadHandle::State {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    bool panicked = false;
};

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
        // Assigning over a std::thread that is still joinable ends the program, so the old thread
        // is let go first.
        detach();
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

ThreadHandle::~ThreadHandle() { detach(); }

bool ThreadHandle::wait_for(std::chrono::steady_clock::duration bound) const {
    // An empty handle has nothing to wait for and counts as ended.
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->ended_cv.wait_for(lock, bound, [&] { return state_->ended; });
}

bool ThreadHandle::join() {
    if (!state_) return true;
    if (thread_.joinable()) thread_.join();
    bool ok = false;
    {
        std::lock_guard lock(state_->mutex);
        ok = !state_->panicked;
    }
    // Dropping the state empties the handle, so a second join returns true whatever the first one
    // reported.
    state_.reset();
    return ok;
}

void ThreadHandle::detach() {
    if (thread_.joinable()) thread_.detach();
    state_.reset();
}

std::expected<ThreadHandle, std::string> spawn_named_thread(std::string name, std::move_only_function<void()> body) {
    // pthread_setname_np refuses a longer name outright instead of cutting it.
    if (name.size() > kThreadNameBytes) name.resize(kThreadNameBytes);
    ThreadHandle handle;
    handle.state_ = std::make_shared<ThreadHandle::State>();
    auto state = handle.state_;
    try {
        handle.thread_ = std::thread([state, name, body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), name.c_str());
            bool panicked = false;
            // An exception that left the thread function would terminate the whole process.
            try {
                body();
            } catch (const std::exception& e) {
                panicked = true;
                LOG_ERROR(kTarget, "Thread {} failed: {}", name, e.what());
            } catch (...) {
                panicked = true;
                LOG_ERROR(kTarget, "Thread {} failed", name);
            }
            // The body's captures are released before the end is announced,
            // so a waiter sees everything the body owned already gone.
            body = nullptr;
            {
                std::lock_guard lock(state->mutex);
                state->ended = true;
                state->panicked = panicked;
            }
            state->ended_cv.notify_all();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    }
    return handle;
}

ThreadSpawner default_thread_spawner() {
    return [](std::string name, std::move_only_function<void()> body) { return spawn_named_thread(std::move(name), std::move(body)); };
}

} // namespace tovalo::utils::threads
