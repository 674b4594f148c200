#include "platform/shell/main_thread.hpp"

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

namespace tovalo::platform::shell {

namespace {

std::mutex g_poster_mutex;
MainThreadPoster g_poster;

MainThreadPoster current_poster() {
    std::lock_guard lock(g_poster_mutex);
    return g_poster;
}

// The queued call owns the only sender: dropped unrun, it closes the channel
// and the caller learns at once. Built outside the coroutine (a lambda written
// in a coroutine body is a g++ 12 pitfall).
std::function<void()> answering_call(std::function<Result<void>()> fn, async::OneshotSender<Result<void>> sender) {
    auto slot = std::make_shared<async::OneshotSender<Result<void>>>(std::move(sender));
    return [slot = std::move(slot), fn = std::move(fn)] { slot->send(fn()); };
}

} // namespace

AppError main_thread_did_not_answer(std::chrono::milliseconds wait) {
    const auto bound = wait.count() % 1000 == 0 ? fmt::format("{} seconds", wait.count() / 1000)
                                                : fmt::format("{} ms", wait.count());
    return AppError::shell_error(fmt::format("the window thread did not answer within {}", bound));
}

void set_main_thread_poster(MainThreadPoster poster) {
    std::lock_guard lock(g_poster_mutex);
    g_poster = std::move(poster);
}

async::Task<Result<void>> on_main_thread(std::function<Result<void>()> fn, std::chrono::milliseconds wait) {
    auto poster = current_poster();
    if (!poster) co_return fn();
    auto [sender, receiver] = async::oneshot<Result<void>>();
    poster(answering_call(std::move(fn), std::move(sender)));
    auto answer = co_await async::timeout(wait, receiver.receive());
    if (!answer) {
        co_return Err(main_thread_did_not_answer(wait));
    }
    if (!*answer) co_return Err(AppError::shell_error("the window thread stopped before it ran the call"));
    co_return std::move(**answer);
}

} // namespace tovalo::platform::shell
