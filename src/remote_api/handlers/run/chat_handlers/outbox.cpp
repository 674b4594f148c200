// A session's outbox as a mobile client steers it: the same records, storage,
// lock, change event and drains as the desktop's own outbox commands. What is
// the remote API's own: the params checks, and that a phone may attach only
// files of the session's project or of its uploaded attachments.
#include "chat/outbox/model/records/requests.hpp"
#include "chat/outbox/service/commands/outbox.hpp"
#include "chat/outbox/service/commands/submit/flow.hpp"
#include "chat/outbox/stop_and_send_now/stop_and_send_now.hpp"
#include "commands/media/images/pasted_files.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/run/params.hpp"
#include "utils/sessions/identifiers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <system_error>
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

// Blocking. The attachments with the canonical paths that were checked, or
// the first one that lies neither in the session's project nor in its own
// attachment folder, or that lies in a place no remote client reaches
// (credentials, agents' homes, the application's private state). A project
// no remote client may work in (the file system root, home or one of its
// ancestors, a private folder) admits nothing of its own.
std::expected<std::vector<records::WorkspaceChatOutboxAttachment>, std::string> admitted_attachments(
    const AppPtr& app, std::vector<records::WorkspaceChatOutboxAttachment> attachments,
    const std::filesystem::path& project, const std::filesystem::path& uploads) {
    // Every attachment is judged by the call's one set of exclusions.
    const files::CallExclusions call(app);
    const auto& exclusions = call.get();
    std::error_code ec;
    const std::filesystem::path canonical_project = std::filesystem::canonical(project, ec);
    const bool project_admits = !ec && !files::is_refused_project_root(canonical_project, *exclusions);
    for (auto& attachment : attachments) {
        const std::filesystem::path path(attachment.path);
        // A relative path has no meaning of its own here: which folder the
        // agent would resolve it in is not the phone's to choose.
        if (!path.is_absolute()) return std::unexpected(attachment.path);
        std::optional<files::AdmittedReadPath> admitted;
        if (project_admits) {
            if (auto in_project = files::admitted_remote_read_path(*app, exclusions, path, canonical_project, false))
                admitted = std::move(*in_project);
        }
        if (!admitted) {
            if (auto uploaded = files::admitted_remote_read_path(*app, exclusions, path, uploads, false))
                admitted = std::move(*uploaded);
        }
        if (!admitted) return std::unexpected(attachment.path);
        // The agent reads what was checked, not a text that may lead elsewhere later.
        attachment.path = platform::text::from_utf8_lossy(admitted->canonical.native());
    }
    return attachments;
}

platform::async::Task<VoidResult> admit_remote_attachments(AppPtr app,
                                                           records::WorkspaceChatOutboxSubmitRequest& request) {
    if (request.attachments.empty()) co_return VoidResult{};
    auto session = co_await read_base_session(app, request.session_id);
    if (!session) co_return std::unexpected(std::move(session).error());
    if (!*session) {
        co_return std::unexpected(
            RpcError::invalid_params(fmt::format("Unknown appSessionId: {}", error::cap_input(request.session_id))));
    }
    const std::filesystem::path project = (*session)->project_directory;
    const auto uploads = commands::media::images::session_pasted_files_dir(
        app->directories().local_data, utils::sessions::base_session_id(request.session_id));
    auto admitted = co_await platform::async::spawn_blocking(
        [app, attachments = request.attachments, project, uploads]() mutable {
            return admitted_attachments(app, std::move(attachments), project, uploads);
        });
    if (!admitted) {
        co_return std::unexpected(RpcError::invalid_params(fmt::format(
            "Attachment path is outside the session's project and its uploaded attachments: {}",
            error::cap_input(admitted.error()))));
    }
    request.attachments = std::move(*admitted);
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
    // The request goes on as sent, but for its attachments' checked canonical paths.
    auto exists = co_await validate_session_exists(app, request->session_id);
    if (!exists) co_return std::unexpected(std::move(exists).error());
    auto attachments = co_await admit_remote_attachments(app, *request);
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
    // whether or not this request is still waiting for the answer. On this
    // handler's runtime, whose end then waits for it.
    auto task = platform::async::spawn_with_handle(
        platform::async::Runtime::or_global(nullptr),
        chat::outbox::stop_and_send_now::stop_and_send_now(std::move(app), std::move(*request)));
    auto ended = co_await task.join();
    if (!ended) co_return std::unexpected(RpcError{-32603, std::move(ended).error(), std::nullopt});
    co_return answer(std::move(*ended));
}

} // namespace tovalo::remote_api::handlers::run
