// A task started on the runtime that others may abort and await: abort()
// cancels it at its next suspension point without waiting; join() answers when
// it has ended, with the failure text when it threw or was aborted.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tovalo::platform::async {

class Runtime;

namespace detail {
struct TaskHandleState;
}

class TaskHandle {
public:
    TaskHandle() = default;

    // Never waits; a task that has ended is left alone.
    void abort() const;
    // Its end: nothing when it returned, else why it ended abnormally.
    Task<std::expected<void, std::string>> join() const;
    bool is_finished() const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend TaskHandle spawn_with_handle(Runtime& rt, Task<void> task);
    explicit TaskHandle(std::shared_ptr<detail::TaskHandleState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskHandleState> state_;
};

TaskHandle spawn_with_handle(Runtime& rt, Task<void> task);
TaskHandle spawn_with_handle(Task<void> task);

// Aborts a helper task however its owner ends (without waiting for it).
class AbortOnExit {
public:
    explicit AbortOnExit(TaskHandle handle) : handle_(std::move(handle)) {}
    ~AbortOnExit() {
        if (handle_) handle_.abort();
    }
    AbortOnExit(const AbortOnExit&) = delete;
    AbortOnExit& operator=(const AbortOnExit&) = delete;

private:
    TaskHandle handle_;
};

} // namespace tovalo::platform::async
