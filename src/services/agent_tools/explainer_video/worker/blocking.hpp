// File and drawing work of a video job runs on the blocking pool; an
// exception there becomes the job's "background task failed".
#pragma once

#include "platform/async/runtime.hpp"
#include "services/agent_tools/explainer_video/worker/job.hpp"

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

namespace tovalo::services::agent_tools::explainer_video::worker {

// `fn` returns a std::expected whose error is a text.
template <class F>
auto on_blocking_pool(F fn) -> platform::async::Task<std::invoke_result_t<F&>> {
    using Outcome = std::invoke_result_t<F&>;
    co_return co_await platform::async::spawn_blocking([fn = std::move(fn)]() mutable -> Outcome {
        try {
            return fn();
        } catch (const std::exception&) {
            return std::unexpected(std::string(kBackgroundFailed));
        }
    });
}

} // namespace tovalo::services::agent_tools::explainer_video::worker
