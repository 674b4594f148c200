#include "remote_api/handlers/run/dispatch.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "utils/paths/operations.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::remote_api::handlers::run {

namespace {

using SessionRead = Result<std::optional<runtime::Session>>;

} // namespace

// The stored row of the id's base session; the record is read, never changed.
platform::async::Task<std::expected<std::optional<runtime::Session>, RpcError>> read_base_session(
    AppPtr app, std::string session_id) {
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return std::unexpected(RpcError::from_app_error(db_utils::database_not_ready()));
    SessionRead read = co_await platform::async::spawn_blocking(
        [sessions = std::move(sessions), base = std::string(utils::sessions::base_session_id(session_id))] {
            return sessions->get_session_by_id(base);
        });
    if (!read) co_return std::unexpected(RpcError::from_app_error(std::move(read).error()));
    co_return std::move(*read);
}

platform::async::Task<DispatchResult> dispatch(RpcRequest request, AppPtr app) {
    // Whole names, byte for byte: "run.ChatLoad" or "run.chatLoad " are no method.
    const std::string method = request.method;
    auto params = std::move(request.params);
    if (method == "run.list") co_return co_await handle_run_list(std::move(app), std::move(params));
    if (method == "run.get") co_return co_await handle_run_get(std::move(app), std::move(params));
    if (method == "run.cancel") co_return co_await handle_run_cancel(std::move(app), std::move(params));
    if (method == "run.delete") co_return co_await handle_run_delete(std::move(app), std::move(params));
    if (method == "run.chatLoad")
        co_return co_await handle_chat_load(std::move(app), std::move(params), request.held_for_work);
    if (method == "run.chatLoadPageBefore")
        co_return co_await handle_chat_load_page_before(std::move(app), std::move(params), request.held_for_work);
    if (method == "run.chatLoadThread")
        co_return co_await handle_chat_load_thread(std::move(app), std::move(params), request.held_for_work);
    if (method == "run.chatLoadThreadPageBefore")
        co_return co_await handle_chat_load_thread_page_before(std::move(app), std::move(params),
                                                               request.held_for_work);
    if (method == "run.chatReconcileSessions")
        co_return co_await handle_chat_reconcile_sessions(std::move(app), std::move(params), request.held_for_work);
    if (method == "run.chatExistingSessions")
        co_return co_await handle_chat_existing_sessions(std::move(app), std::move(params));
    if (method == "run.chatPreviewExistingSession")
        co_return co_await handle_chat_preview_existing_session(std::move(app), std::move(params),
                                                                request.held_for_work);
    if (method == "run.chatAgentThreads") co_return co_await handle_chat_agent_threads(std::move(app), std::move(params));
    if (method == "run.chatModelOptions") co_return co_await handle_chat_model_options(std::move(app), std::move(params));
    if (method == "run.chatContextUsage") co_return co_await handle_context_usage(std::move(app), std::move(params));
    if (method == "run.chatFetchWebPageMarkdownPreview")
        co_return co_await handle_chat_fetch_web_page_markdown_preview(std::move(params));
    if (method == "run.chatOutboxLoad") co_return co_await handle_chat_outbox_load(std::move(app), std::move(params));
    if (method == "run.chatOutboxSubmit") co_return co_await handle_chat_outbox_submit(std::move(app), std::move(params));
    if (method == "run.chatOutboxRemove") co_return co_await handle_chat_outbox_remove(std::move(app), std::move(params));
    if (method == "run.chatOutboxReorder")
        co_return co_await handle_chat_outbox_reorder(std::move(app), std::move(params));
    if (method == "run.chatOutboxStopAndSendNow")
        co_return co_await handle_chat_outbox_stop_and_send_now(std::move(app), std::move(params));
    if (method == "run.chatCommandOutputRead")
        co_return co_await handle_chat_command_output_read(std::move(app), std::move(params));
    if (method == "run.chatResolveApproval")
        co_return co_await handle_chat_resolve_approval(std::move(app), std::move(params));
    if (method == "run.improveText") co_return co_await handle_improve_text(std::move(app), std::move(params));
    if (method == "run.explainerStart")
        co_return co_await handle_explainer_start(std::move(app), std::move(params), request.held_for_work);
    if (method == "run.explainerCancel") co_return co_await handle_explainer_cancel(std::move(app), std::move(params));
    if (method == "run.explainerList") co_return co_await handle_explainer_list(std::move(app), std::move(params));
    co_return std::unexpected(RpcError::method_not_found(method));
}

platform::async::Task<VoidResult> validate_session_project_directory(AppPtr app, std::string session_id,
                                                                     std::string project_directory) {
    const std::string directory(utils::text::trim(project_directory));
    if (directory.empty()) co_return std::unexpected(RpcError::invalid_params("projectDirectory cannot be blank"));
    auto session = co_await read_base_session(app, session_id);
    if (!session) co_return std::unexpected(std::move(session).error());
    if (!*session) {
        co_return std::unexpected(
            RpcError::invalid_params(fmt::format("Unknown appSessionId/sessionId: {}", error::cap_input(session_id))));
    }
    if (!files::same_project_directory((*session)->project_directory, directory)) {
        co_return std::unexpected(RpcError::invalid_params(
            fmt::format("Session '{}' does not belong to projectDirectory '{}'",
                        error::cap_input(utils::sessions::base_session_id(session_id)), error::cap_input(directory))));
    }
    co_return VoidResult{};
}

platform::async::Task<VoidResult> validate_session_exists(AppPtr app, std::string session_id) {
    auto session = co_await read_base_session(app, session_id);
    if (!session) co_return std::unexpected(std::move(session).error());
    if (!*session) co_return std::unexpected(RpcError::invalid_params(fmt::format("Unknown appSessionId: {}", error::cap_input(session_id))));
    co_return VoidResult{};
}

// The runtime's wall clock, which tests can set, as the run registry reads it.
std::int64_t now_ms() { return chat::runs::registry::chat_run_clock_ms(); }

std::expected<std::uint32_t, RpcError> validate_chat_timeline_page_size(std::uint32_t page_size) {
    if (page_size < 1 || page_size > kMaxRemoteChatPageSize) {
        return std::unexpected(
            RpcError::invalid_params(fmt::format("pageSize must be between 1 and {}", kMaxRemoteChatPageSize)));
    }
    return page_size;
}

} // namespace tovalo::remote_api::handlers::run
