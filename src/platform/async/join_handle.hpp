// A task started detached whose end can be awaited: its value, or why it did
// not complete normally (an exception escaped it, or it was destroyed before
// it ended, as at the runtime's shutdown). Dropping the handle detaches the
// task; it runs to its end either way.
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"

#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace tovalo::platform::async {

template <class T>
class JoinHandle {
public:
    // The task's value, or the text of its abnormal end.
    Task<std::expected<T, std::string>> join() {
        auto ended = co_await receiver_.receive();
        if (!ended) co_return std::unexpected(std::string("the task was cancelled before it ended"));
        co_return std::move(*ended);
    }

private:
    template <class U>
    friend JoinHandle<U> spawn_joinable(Runtime& rt, Task<U> task);
    explicit JoinHandle(OneshotReceiver<std::expected<T, std::string>> receiver) : receiver_(std::move(receiver)) {}
    OneshotReceiver<std::expected<T, std::string>> receiver_;
};

namespace detail {
template <class T>
Task<void> run_joined(Task<T> task, OneshotSender<std::expected<T, std::string>> ended) {
    std::expected<T, std::string> outcome = std::unexpected(std::string());
    try {
        outcome = co_await std::move(task);
    } catch (const std::exception& e) {
        outcome = std::unexpected(std::string("the task failed: ") + e.what());
    } catch (...) {
        outcome = std::unexpected(std::string("the task failed"));
    }
    ended.send(std::move(outcome));
}
} // namespace detail

template <class T>
JoinHandle<T> spawn_joinable(Runtime& rt, Task<T> task) {
    auto [sender, receiver] = oneshot<std::expected<T, std::string>>();
    spawn(rt, detail::run_joined(std::move(task), std::move(sender)));
    return JoinHandle<T>(std::move(receiver));
}

} // namespace tovalo::platform::async
