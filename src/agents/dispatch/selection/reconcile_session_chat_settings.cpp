/*
 * Routes by the agent field of the session it is given, with no lookup of its own, and passes
 * handle and session on to that agent's reconciliation. The result, success or error, is returned
 * unchanged.
 */
#include "agents/dispatch/selection/reconcile_session_chat_settings.hpp"

#include "agents/claude/sessions/chat_settings.hpp"
#include "agents/codex/models/chat_settings.hpp"
#include "agents/dispatch/session.hpp"
#include "platform/async/runtime.hpp"

#include <utility>

namespace tovalo::agents::dispatch::selection {

platform::async::Task<Result<commands::project::sessions::workspace::chat_settings::reconciliation::SessionWithAuthority>>
reconcile_session_chat_settings(std::shared_ptr<platform::shell::AppHandle> app, runtime::Session session) {
    // The agent is read before the session is moved; only one case runs, so each may give the
    // session away.
    switch (session.agent) {
    case runtime::ChatAgent::Codex: {
        auto reconciled = co_await codex::models::chat_settings::reconcile_session_chat_settings(std::move(app),
                                                                                                std::move(session));
        co_return reconciled;
    }
    case runtime::ChatAgent::Claude: {
        auto reconciled =
            co_await claude::sessions::initialize_session_chat_settings(std::move(app), std::move(session));
        co_return reconciled;
    }
    }
    // An agent value outside both cases becomes an error, and no catalog is contacted.
    co_return Err(unknown_session_agent());
}

} // namespace tovalo::agents::dispatch::selection
