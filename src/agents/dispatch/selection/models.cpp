/*
 * Reads the stored session first, then hands over to the catalog of the agent recorded in it. A
 * failed session lookup ends the call before any catalog is asked, and a catalog's result or error
 * is returned as it came.
 */
#include "agents/dispatch/selection/models.hpp"

#include "agents/claude/runtime/catalog.hpp"
#include "agents/codex/models/catalog.hpp"
#include "agents/dispatch/session.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::dispatch::selection {

platform::async::Task<Result<std::vector<runtime::ChatModelOption>>> list_models(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id) {
    // The handle is copied here, not moved, because the chosen catalog still needs it.
    auto stored = co_await session(app, std::move(app_session_id));
    if (!stored) co_return Err(std::move(stored).error());
    switch (stored->agent) {
    case runtime::ChatAgent::Codex: {
        auto listed = co_await codex::models::catalog::list_models_for_session(std::move(app), std::move(*stored));
        co_return listed;
    }
    case runtime::ChatAgent::Claude: {
        auto listed = co_await claude::runtime::catalog::models(std::move(app), std::move(stored->project_directory));
        co_return listed;
    }
    }
    // Reached only when the stored agent matches neither case above.
    co_return Err(unknown_session_agent());
}

} // namespace tovalo::agents::dispatch::selection
