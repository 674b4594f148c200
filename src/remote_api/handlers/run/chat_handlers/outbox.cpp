// A session's outbox as a mobile client steers it: the same records, storage,
// lock, change event and drains as the desktop's own outbox commands. What is
// the remote API's own: the params checks, and that a phone may attach only
// files of the session's project or of its uploaded attachments.
#include "chat/outbox/model/records/requests.hpp"
#include "chat/outbox/service/commands/outbox.hpp"
#include "chat/outbox/service/commands/submit/flow.hpp"
#include "chat/outbox/stop_and_send_now/stop_and_send_now.hpp"
#include "commands/media/images/pasted_files.hpp"
#include "platform/async/join_handle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/run/params.hpp"
#include "utils/sessions/identifiers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <utility>

namespace tovalo::remote_api::handlers::run {

namespace {

namespace records = chat::outbox::model::records;
namespace outbox_commands = chat::outbox::service::commands;
using params::decode_rpc_params;
using params::required_non_blank;
using params::required_non_empty_list;

template <class T>
DispatchResult answer(Result<T> result) {
    if (!result) return std::unexpected(RpcError::from_app_error(std::move(result).error()));
    return records::to_json_value(*result);
}

// Blocking. The first attachment that lies neither in the session's project
// nor in its own attachment folder, or that lies in a place no remote client
// reaches (credentials, agents' homes, the application's private state).
std::optional<std::string> first_foreign_attachment(const platform::shell::AppHandle& app,
                                                    const std::vector<records::WorkspaceChatOutboxAttachment>& attachments,
                                                    const std::filesystem::path& project,
                                                    const std::filesystem::path& uploads) {
    for (const auto& attachment : attachments) {
        const std::filesystem::path path(attachment.path);
        // A relative path has no meaning of its own here: which folder the
        // agent would resolve it in is not the phone's to choose.
        const bool admitted = path.is_absolute() && (files::admit_remote_read_path(app, path, project, false) ||
                                                     files::admit_remote_read_path(app, path, uploads, false));
        if (!admitted) return attachment.path;
    }
    return std::nullopt;
}

platform::async::Task<VoidResult> validate_remote_attachments(AppPtr app, const records::WorkspaceChatOutboxSubmitRequest& request) {
    if (request.attachments.empty()) co_return VoidResult{};
    auto session = co_await read_base_session(app, request.session_id);
    if (!session) co_return std::unexpected(std::move(session).error());
    if (!*session) {
        co_return std::unexpected(
            RpcError::invalid_params(fmt::format("Unknown appSessionId: {}", request.session_id)));
    }
    const std::filesystem::path project = (*session)->project_directory;
    const auto uploads = commands::media::images::session_pasted_files_dir(
        app->directories().local_data, utils::sessions::base_session_id(request.session_id));
    auto foreign = co_await platform::async::spawn_blocking(
        [app, attachments = request.attachments, project, uploads] {
            return first_foreign_attachment(*app, attachments, project, uploads);
        });
    if (foreign) {
        co_return std::unexpected(RpcError::invalid_params(fmt::format(
            "Attachment path is outside the session's project and its uploaded attachments: {}", *foreign)));
    }
    co_return VoidResult{};
}

std::expected<records::WorkspaceChatOutboxStopAndSendNowRequest, RpcError> stop_and_send_now_request(
    nlohmann::json params) {
    auto request = records::read_workspace_chat_outbox_stop_and_send_now_request(params);
    if (!request) {
        return std::unexpected(params::detail::decode_failure("run.chatOutboxStopAndSendNow", request.error()));
    }
    for (auto [field, name] : {std::pair{&request->session_id, "sessionId"}, std::pair{&request->queue_id, "queueId"},
                               std::pair{&request->operation_id, "operationId"},
                               std::pair{&request->expected_run_id, "expectedRunId"},
                               std::pair{&request->expected_thread_id, "expectedThreadId"},
                               std::pair{&request->expected_turn_id, "expectedTurnId"}}) {
        auto checked = required_non_blank(std::move(*field), name);
        if (!checked) return std::unexpected(std::move(checked).error());
        *field = std::move(*checked);
    }
    return std::move(*request);
}

} // namespace

platform::async::Task<DispatchResult> handle_chat_outbox_load(AppPtr app, nlohmann::json params) {
    auto request = decode_rpc_params<ChatOutboxSessionRpcParams>(std::move(params), "run.chatOutboxLoad");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto session_id = required_non_blank(std::move(request->app_session_id), "appSessionId");
    if (!session_id) co_return std::unexpected(std::move(session_id).error());
    // No session check: the outbox of an unknown id reads as an empty one.
    co_return answer(co_await outbox_commands::load_outbox(std::move(app), std::move(*session_id)));
}

platform::async::Task<DispatchResult> handle_chat_outbox_submit(AppPtr app, nlohmann::json params) {
    auto request = records::read_workspace_chat_outbox_submit_request(params);
    if (!request) co_return std::unexpected(params::detail::decode_failure("run.chatOutboxSubmit", request.error()));
    // The request goes on exactly as sent.
    auto exists = co_await validate_session_exists(app, request->session_id);
    if (!exists) co_return std::unexpected(std::move(exists).error());
    auto attachments = co_await validate_remote_attachments(app, *request);
    if (!attachments) co_return std::unexpected(std::move(attachments).error());
    co_return answer(
        co_await outbox_commands::submit::flow::submit_outbox_request(std::move(app), std::move(*request)));
}

platform::async::Task<DispatchResult> handle_chat_outbox_remove(AppPtr app, nlohmann::json params) {
    auto request = decode_rpc_params<ChatOutboxRemoveRpcParams>(std::move(params), "run.chatOutboxRemove");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto session_id = required_non_blank(std::move(request->app_session_id), "appSessionId");
    if (!session_id) co_return std::unexpected(std::move(session_id).error());
    auto queue_id = required_non_blank(std::move(request->queue_id), "queueId");
    if (!queue_id) co_return std::unexpected(std::move(queue_id).error());
    co_return answer(
        co_await outbox_commands::remove_outbox_entry(std::move(app), std::move(*session_id), std::move(*queue_id)));
}

platform::async::Task<DispatchResult> handle_chat_outbox_reorder(AppPtr app, nlohmann::json params) {
    auto request = decode_rpc_params<ChatOutboxReorderRpcParams>(std::move(params), "run.chatOutboxReorder");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto session_id = required_non_blank(std::move(request->app_session_id), "appSessionId");
    if (!session_id) co_return std::unexpected(std::move(session_id).error());
    auto ordered = required_non_empty_list(std::move(request->ordered_queue_ids), "orderedQueueIds");
    if (!ordered) co_return std::unexpected(std::move(ordered).error());
    co_return answer(co_await outbox_commands::reorder_outbox_entries(std::move(app), std::move(*session_id),
                                                                      std::move(*ordered)));
}

platform::async::Task<DispatchResult> handle_chat_outbox_stop_and_send_now(AppPtr app, nlohmann::json params) {
    auto request = stop_and_send_now_request(std::move(params));
    if (!request) co_return std::unexpected(std::move(request).error());
    auto exists = co_await validate_session_exists(app, request->session_id);
    if (!exists) co_return std::unexpected(std::move(exists).error());
    // Its own task: once a run is being stopped the hand-over must finish,
    // whether or not this request is still waiting for the answer.
    auto task = platform::async::spawn_joinable(
        platform::async::Runtime::global(),
        chat::outbox::stop_and_send_now::stop_and_send_now(std::move(app), std::move(*request)));
    auto ended = co_await task.join();
    if (!ended) co_return std::unexpected(RpcError{-32603, std::move(ended).error(), std::nullopt});
    co_return answer(std::move(*ended));
}

} // namespace tovalo::remote_api::handlers::run
