#include "agents/dispatch/runs.hpp"

#include "agents/dispatch/runs_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::agents::dispatch::runs {

platform::async::Task<Result<bool>> PlaceholderSessionChildThreads::session_has_child_threads(
    std::string app_session_id) {
    LOG_DEBUG("app::agents::dispatch::runs", "Child threads of session {} are not known yet", app_session_id);
    co_return false;
}

platform::async::Task<Result<bool>> session_has_child_threads(std::shared_ptr<platform::shell::AppHandle> app,
                                                              std::string app_session_id) {
    std::shared_ptr<SessionChildThreads> source = app->try_state<SessionChildThreads>();
    if (!source) {
        static const auto placeholder = std::make_shared<PlaceholderSessionChildThreads>();
        source = placeholder;
    }
    auto answer = co_await source->session_has_child_threads(std::move(app_session_id));
    co_return answer;
}

} // namespace tovalo::agents::dispatch::runs
