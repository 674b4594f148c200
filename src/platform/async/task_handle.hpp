// A task started on the runtime that others may abort and await. abort()
// cancels it at its next suspension point without waiting; join() answers
// once it has ended: with its value (the first join of a value takes it), or
// with why it did not end normally: "the task was aborted", "the task failed:
// <what escaped it>", or "the task was cancelled before it ended" when it was
// destroyed first, as at its runtime's shutdown. Copies of a handle share the
// task; dropping every one detaches it, and it runs to its end either way.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovalo::platform::async {

class Runtime;

namespace detail {

// The end of one task, which its handles share (runtime.cpp).
struct TaskEnd;
std::shared_ptr<TaskEnd> spawn_task(Runtime& rt, Task<void> task);
void abort_task(const TaskEnd& end);
bool task_finished(const TaskEnd& end);
Task<std::expected<void, std::string>> join_task(std::shared_ptr<TaskEnd> end);
Runtime& global_runtime();

template <class T>
Task<void> keep_value(Task<T> task, std::shared_ptr<std::optional<T>> slot) {
    slot->emplace(co_await std::move(task));
}

} // namespace detail

template <class T = void>
class TaskHandle {
public:
    TaskHandle() = default;

    // Never waits; a task that has ended is left alone.
    void abort() const {
        if (end_) detail::abort_task(*end_);
    }
    // Its end: its value (nothing for void), else why it ended abnormally.
    Task<std::expected<T, std::string>> join() const;
    bool is_finished() const { return !end_ || detail::task_finished(*end_); }
    explicit operator bool() const { return end_ != nullptr; }

private:
    template <class U>
    friend TaskHandle<U> spawn_with_handle(Runtime& rt, Task<U> task);
    using Slot = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

    std::shared_ptr<detail::TaskEnd> end_;
    std::shared_ptr<Slot> value_; // where a value waits for the first join; none for void
};

template <class T>
TaskHandle<T> spawn_with_handle(Runtime& rt, Task<T> task) {
    TaskHandle<T> handle;
    if constexpr (std::is_void_v<T>) {
        handle.end_ = detail::spawn_task(rt, std::move(task));
    } else {
        handle.value_ = std::make_shared<typename TaskHandle<T>::Slot>();
        handle.end_ = detail::spawn_task(rt, detail::keep_value(std::move(task), handle.value_));
    }
    return handle;
}

// On the process-wide runtime.
template <class T>
TaskHandle<T> spawn_with_handle(Task<T> task) {
    return spawn_with_handle(detail::global_runtime(), std::move(task));
}

template <class T>
Task<std::expected<T, std::string>> TaskHandle<T>::join() const {
    auto ended = co_await detail::join_task(end_);
    if constexpr (std::is_void_v<T>) {
        co_return ended;
    } else {
        if (!ended) co_return std::unexpected(std::move(ended).error());
        if (!value_) co_return std::unexpected(std::string("the handle holds no task"));
        if (!*value_) co_return std::unexpected(std::string("the task's value went to an earlier join"));
        T value = std::move(**value_);
        value_->reset();
        co_return value;
    }
}

// Aborts a helper task however its owner ends (without waiting for it).
class AbortOnExit {
public:
    explicit AbortOnExit(TaskHandle<> handle) : handle_(std::move(handle)) {}
    ~AbortOnExit() {
        if (handle_) handle_.abort();
    }
    AbortOnExit(const AbortOnExit&) = delete;
    AbortOnExit& operator=(const AbortOnExit&) = delete;

private:
    TaskHandle<> handle_;
};

} // namespace tovalo::platform::async
