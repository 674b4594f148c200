// Starts a task on a test runtime and lets the test thread wait for its result
// with a bound, while it moves a manual clock in between.
#pragma once

#include "platform/async/runtime.hpp"
#include "support/hang_guard.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>

namespace tovalo::testing {

template <class T>
platform::async::Task<void> deliver_to(platform::async::Task<T> task, std::shared_ptr<std::promise<T>> promise) {
    T value = co_await std::move(task);
    promise->set_value(std::move(value));
}

template <class T>
class PendingTask {
public:
    PendingTask(platform::async::Runtime& rt, platform::async::Task<T> task)
        : promise_(std::make_shared<std::promise<T>>()), future_(promise_->get_future()) {
        platform::async::spawn(rt, deliver_to(std::move(task), promise_));
    }
    bool done_within(std::chrono::milliseconds limit) {
        return future_.wait_for(limit) == std::future_status::ready;
    }
    bool done() { return done_within(std::chrono::milliseconds(0)); }
    // The result, or nothing when it hung.
    std::optional<T> get() {
        if (!done_within(kHangGuard)) return std::nullopt;
        return future_.get();
    }

private:
    std::shared_ptr<std::promise<T>> promise_;
    std::future<T> future_;
};

} // namespace tovalo::testing
