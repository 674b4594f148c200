#include "remote_api/handlers/session/dispatch.hpp"

#include "platform/async/runtime.hpp"
#include "remote_api/handlers/session/ordering.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::session {

platform::async::Task<DispatchResult> dispatch(RpcRequest request, AppPtr app) {
    // Whole names, byte for byte: "session.List" or "session.list " are no method.
    const std::string method = request.method;
    auto params = std::move(request.params);
    if (method == "session.get") co_return co_await handle_session_get(std::move(app), std::move(params));
    if (method == "session.getActive") co_return co_await handle_session_get_active(std::move(app), std::move(params));
    if (method == "session.list") co_return co_await handle_session_list(std::move(app), std::move(params));
    if (method == "session.listRecent") co_return co_await handle_session_list_recent(std::move(app), std::move(params));
    // Its params are not read at all.
    if (method == "session.listProjects") co_return co_await handle_session_list_projects(std::move(app));
    if (method == "session.reorderProjects")
        co_return co_await handle_session_reorder_projects(std::move(app), std::move(params));
    if (method == "session.reorderProjectSessions")
        co_return co_await handle_session_reorder_project_sessions(std::move(app), std::move(params));
    if (method == "session.create")
        co_return co_await handle_session_create(std::move(app), std::move(params), request.held_for_work);
    if (method == "session.duplicate") co_return co_await handle_session_duplicate(std::move(app), std::move(params));
    if (method == "session.update")
        co_return co_await handle_session_update(std::move(app), std::move(params), request.held_for_work);
    if (method == "session.delete") co_return co_await handle_session_delete(std::move(app), std::move(params));
    if (method == "session.recoverMissingWorkspaces")
        co_return co_await handle_session_recover_missing_workspaces(std::move(app), std::move(params));
    if (method == "session.getHistoryState")
        co_return co_await handle_session_get_history_state(std::move(app), std::move(params));
    if (method == "session.syncHistoryState")
        co_return co_await handle_session_sync_history_state(std::move(app), std::move(params));
    if (method == "session.mergeHistoryState")
        co_return co_await handle_session_merge_history_state(std::move(app), std::move(params));
    co_return std::unexpected(RpcError::method_not_found(method));
}

} // namespace tovalo::remote_api::handlers::session
