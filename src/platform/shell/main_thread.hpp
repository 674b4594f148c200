// Window calls from runtime tasks. The desktop shell's window calls block the
// calling thread until the UI thread has run them (up to 5 seconds); a runtime
// worker that waits like that holds one of very few workers. A task awaits
// on_main_thread() instead: the call is queued for the UI thread and the worker
// is free until the answer comes back.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <functional>

namespace tovalo::platform::shell {

inline constexpr std::chrono::seconds kMainThreadAnswerWait{5};

// Queues a function for the UI thread and returns at once. The desktop shell
// installs its own while its main loop runs; without one (no window system, a
// test) the call runs on the awaiting task's worker.
using MainThreadPoster = std::function<void(std::function<void()>)>;
void set_main_thread_poster(MainThreadPoster poster);

// Runs `fn` on the UI thread. Waits at most `wait` for it; after that the
// caller gets a shell error, and `fn` still runs once the UI thread gets to it,
// so it must own what it uses. A poster that drops the call (the main loop
// ended) answers with a shell error too.
// The error of a window call that the UI thread did not run within `wait`.
AppError main_thread_did_not_answer(std::chrono::milliseconds wait);

async::Task<Result<void>> on_main_thread(std::function<Result<void>()> fn,
                                         std::chrono::milliseconds wait = kMainThreadAnswerWait);

} // namespace tovalo::platform::shell
