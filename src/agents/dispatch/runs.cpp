/*
 * Answers two questions about a session's runs: whether its agent can have child threads, judged
 * from the stored session's agent unless a scripted object is registered, and which thread a
 * running Codex turn belongs to, read from the active turns.
 */
#include "agents/dispatch/runs.hpp"

#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/dispatch/session.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::agents::dispatch::runs {

platform::async::Task<Result<bool>> session_has_child_threads(std::shared_ptr<platform::shell::AppHandle> app,
                                                              std::string app_session_id) {
    if (auto scripted = app->try_state<SessionChildThreads>()) {
        auto answer = co_await scripted->session_has_child_threads(std::move(app_session_id));
        co_return answer;
    }
    auto stored = co_await session(std::move(app), std::move(app_session_id));
    if (!stored) co_return Err(std::move(stored).error());
    switch (stored->agent) {
    case runtime::ChatAgent::Codex:
        co_return true;
    case runtime::ChatAgent::Claude:
        co_return false;
    }
    co_return Err(unknown_session_agent());
}

std::optional<std::string> agent_turn_thread_id(std::string_view session_id, std::string_view run_id) {
    auto turn = codex::turns::lifecycle::active_turns::active_codex_app_server_turn(session_id);
    // The session may already be on another run; comparing run ids keeps that run's thread from
    // being given out for this one.
    if (!turn || turn->run_id != run_id) return std::nullopt;
    return std::move(turn->thread_id);
}

} // namespace tovalo::agents::dispatch::runs
