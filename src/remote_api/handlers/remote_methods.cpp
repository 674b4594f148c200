#include "remote_api/handlers/remote_methods.hpp"

#include "commands/filesystem/html_preview/app_theme.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/browse_and_tree.hpp"
#include "remote_api/handlers/files/chat_attachments/mod.hpp"
#include "remote_api/handlers/files/content/html_preview.hpp"
#include "remote_api/handlers/files/content/preview_metadata.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/files/git_diff.hpp"
#include "remote_api/handlers/files/media/media_range.hpp"
#include "remote_api/handlers/files/media/media_rendition_cache.hpp"
#include "remote_api/handlers/files/read_and_rendition.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/run/params.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "remote_api/handlers/session/ordering.hpp"
#include "remote_api/handlers/session/params.hpp"
#include "remote_api/handlers/system/dispatch.hpp"
#include "remote_api/handlers/system/params.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace tovalo::remote_api::handlers {

namespace {

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using Ownership = std::optional<std::string>;
using Ran = platform::async::Task<DispatchResult>;
using params::ParamField;

// How the rows' handlers are called. Those of the files namespace take their
// params decoded into `Record`; the others decode their own.

template <class Record, auto Handler>
Ran decoded(RpcRequest request, AppPtr app, Ownership) {
    auto record = params::decode_rpc_params<Record>(std::move(request.params), request.method);
    if (!record) co_return std::unexpected(std::move(record).error());
    co_return co_await Handler(std::move(app), std::move(*record));
}

// The same for a handler that also takes the request's permit, put down while it waits.
template <class Record, auto Handler>
Ran decoded_held(RpcRequest request, AppPtr app, Ownership) {
    auto held = request.held_for_work;
    auto record = params::decode_rpc_params<Record>(std::move(request.params), request.method);
    if (!record) co_return std::unexpected(std::move(record).error());
    co_return co_await Handler(std::move(app), std::move(*record), std::move(held));
}

template <auto Handler>
Ran on_params(RpcRequest request, AppPtr app, Ownership) {
    co_return co_await Handler(std::move(app), std::move(request.params));
}

template <auto Handler>
Ran on_params_held(RpcRequest request, AppPtr app, Ownership) {
    auto held = request.held_for_work;
    co_return co_await Handler(std::move(app), std::move(request.params), std::move(held));
}

template <auto Handler>
Ran on_request(RpcRequest request, AppPtr app, Ownership) {
    co_return co_await Handler(std::move(app), std::move(request));
}

template <auto Handler>
Ran on_request_first(RpcRequest request, AppPtr app, Ownership) {
    co_return co_await Handler(std::move(request), std::move(app));
}

// Its params are not read at all.
template <auto Handler>
Ran on_app(RpcRequest, AppPtr app, Ownership) {
    co_return co_await Handler(std::move(app));
}

template <auto Answer>
Ran answered(RpcRequest, AppPtr, Ownership) {
    co_return Answer();
}

Ran run_fetch_web_page_markdown_preview(RpcRequest request, AppPtr, Ownership) {
    co_return co_await run::handle_chat_fetch_web_page_markdown_preview(std::move(request.params));
}

// Only the finish commits its own outcome with the router's claim.
Ran run_finish_upload(RpcRequest request, AppPtr app, Ownership ownership) {
    co_return co_await files::chat_attachments::handle_files_finish_chat_attachment_upload(
        std::move(request), std::move(app), std::move(ownership));
}

Ran run_close_html_preview(RpcRequest request, AppPtr, Ownership) {
    co_return files::content::handle_files_close_html_preview(std::move(request));
}

namespace uploads = files::chat_attachments;

constexpr std::span<const ParamField> kNoParams{};

constexpr std::array kRemoteMethods{
    // ---- files ----
    RemoteMethod{"files.getHomeDirectory", kNoParams, &answered<&files::handle_files_get_home_directory>},
    RemoteMethod{"files.listDirectory", files::FolderPathRpcParams::kFields,
                 &decoded<files::FolderPathRpcParams, &files::handle_files_list_directory>},
    RemoteMethod{"files.listFolders", files::FolderPathRpcParams::kFields,
                 &decoded<files::FolderPathRpcParams, &files::handle_files_list_folders>},
    RemoteMethod{"files.listTree", files::ProjectDirectoryRpcParams::kFields,
                 &decoded_held<files::ProjectDirectoryRpcParams, &files::handle_files_list_tree>},
    RemoteMethod{"files.listDirectoryTree", files::ProjectDirectoryPathRpcParams::kFields,
                 &decoded_held<files::ProjectDirectoryPathRpcParams, &files::handle_files_list_directory_tree>},
    RemoteMethod{"files.listWorkspaces", files::ProjectDirectoryRpcParams::kFields,
                 &decoded_held<files::ProjectDirectoryRpcParams, &files::handle_files_list_workspaces>},
    RemoteMethod{"files.listProjectSkills", files::ProjectDirectoryRpcParams::kFields,
                 &decoded<files::ProjectDirectoryRpcParams, &files::handle_files_list_project_skills>},
    RemoteMethod{"files.readContent", files::FileReadContentRpcParams::kFields,
                 &decoded<files::FileReadContentRpcParams, &files::handle_files_read_content>},
    RemoteMethod{"files.readBinary", files::FileReadBinaryRpcParams::kFields,
                 &decoded<files::FileReadBinaryRpcParams, &files::handle_files_read_binary>},
    RemoteMethod{"files.getGitDiffDetail", files::ProjectDirectoryRpcParams::kFields,
                 &decoded_held<files::ProjectDirectoryRpcParams, &files::handle_files_get_git_diff_detail>},
    RemoteMethod{"files.getGitFileDiffPatch", files::GitFileDiffPatchRpcParams::kFields,
                 &decoded_held<files::GitFileDiffPatchRpcParams, &files::handle_files_get_git_file_diff_patch>},
    RemoteMethod{"files.saveChatAttachment", uploads::ChatAttachmentUploadRpcParams::kFields,
                 &decoded<uploads::ChatAttachmentUploadRpcParams, &uploads::handle_files_save_chat_attachment>},
    RemoteMethod{"files.beginChatAttachmentUpload", uploads::ChatAttachmentUploadBeginRpcParams::kFields,
                 &decoded<uploads::ChatAttachmentUploadBeginRpcParams,
                          &uploads::handle_files_begin_chat_attachment_upload>},
    RemoteMethod{"files.appendChatAttachmentUploadChunk", uploads::ChatAttachmentUploadChunkRpcParams::kFields,
                 &decoded<uploads::ChatAttachmentUploadChunkRpcParams,
                          &uploads::handle_files_append_chat_attachment_upload_chunk>},
    RemoteMethod{"files.finishChatAttachmentUpload", uploads::ChatAttachmentUploadIdRpcParams::kFields,
                 &run_finish_upload},
    RemoteMethod{"files.cancelChatAttachmentUpload", uploads::ChatAttachmentUploadIdRpcParams::kFields,
                 &decoded<uploads::ChatAttachmentUploadIdRpcParams,
                          &uploads::handle_files_cancel_chat_attachment_upload>},
    RemoteMethod{"files.getPreviewMetadata", files::content::FilePreviewMetadataRpcParams::kFields,
                 &decoded<files::content::FilePreviewMetadataRpcParams,
                          &files::content::handle_files_get_preview_metadata>},
    RemoteMethod{"files.readMediaRendition", files::media::FileMediaRenditionRpcParams::kFields,
                 &decoded<files::media::FileMediaRenditionRpcParams, &files::media::handle_files_read_media_rendition>},
    RemoteMethod{"files.prepareMediaStream", files::media::FilePrepareMediaStreamRpcParams::kFields,
                 &on_request_first<&files::media::handle_files_prepare_media_stream>},
    RemoteMethod{"files.readMediaRange", files::media::FileReadMediaRangeRpcParams::kFields,
                 &decoded<files::media::FileReadMediaRangeRpcParams, &files::media::handle_files_read_media_range>},
    RemoteMethod{"files.openHtmlPreview", files::content::kOpenHtmlPreviewParams,
                 &on_request_first<&files::content::handle_files_open_html_preview>},
    RemoteMethod{"files.readHtmlPreviewResource", files::content::kHtmlPreviewResourceParams,
                 &on_request_first<&files::content::handle_files_read_html_preview_resource>},
    RemoteMethod{"files.closeHtmlPreview", files::content::kCloseHtmlPreviewParams, &run_close_html_preview},

    // ---- session ----
    RemoteMethod{"session.get", session::SessionIdRpcParams::kFields, &on_params<&session::handle_session_get>},
    RemoteMethod{"session.getActive", session::SessionActiveRpcParams::kFields,
                 &on_params<&session::handle_session_get_active>},
    RemoteMethod{"session.list", session::SessionListRpcParams::kFields, &on_params<&session::handle_session_list>},
    RemoteMethod{"session.listRecent", session::SessionRecentRpcParams::kFields,
                 &on_params<&session::handle_session_list_recent>},
    RemoteMethod{"session.listProjects", kNoParams, &on_app<&session::handle_session_list_projects>},
    RemoteMethod{"session.reorderProjects", session::SessionProjectOrderRpcParams::kFields,
                 &on_params<&session::handle_session_reorder_projects>},
    RemoteMethod{"session.reorderProjectSessions", session::SessionProjectSessionsOrderRpcParams::kFields,
                 &on_params<&session::handle_session_reorder_project_sessions>},
    RemoteMethod{"session.create", session::kCreateSessionParams, &on_params_held<&session::handle_session_create>},
    RemoteMethod{"session.duplicate", session::SessionDuplicateRpcParams::kFields,
                 &on_params<&session::handle_session_duplicate>},
    RemoteMethod{"session.update", session::SessionUpdateRpcParams::kFields,
                 &on_params_held<&session::handle_session_update>},
    RemoteMethod{"session.delete", session::SessionIdRpcParams::kFields, &on_params<&session::handle_session_delete>},
    RemoteMethod{"session.recoverMissingWorkspaces", session::RecoverMissingWorkspacesRpcParams::kFields,
                 &on_params<&session::handle_session_recover_missing_workspaces>},
    RemoteMethod{"session.getHistoryState", session::HistoryStateGetRpcParams::kFields,
                 &on_params<&session::handle_session_get_history_state>},
    RemoteMethod{"session.syncHistoryState", session::HistoryStateSyncRpcParams::kFields,
                 &on_params<&session::handle_session_sync_history_state>},
    RemoteMethod{"session.mergeHistoryState", session::HistoryStateMergeRpcParams::kFields,
                 &on_params<&session::handle_session_merge_history_state>},

    // ---- run ----
    RemoteMethod{"run.list", run::RunListRpcParams::kFields, &on_params<&run::handle_run_list>},
    RemoteMethod{"run.get", run::RunIdRpcParams::kFields, &on_params<&run::handle_run_get>},
    RemoteMethod{"run.cancel", run::RunCancelRpcParams::kFields, &on_params<&run::handle_run_cancel>},
    RemoteMethod{"run.delete", run::RunIdRpcParams::kFields, &on_params<&run::handle_run_delete>},
    RemoteMethod{"run.chatLoad", run::ChatLoadRpcParams::kFields, &on_params_held<&run::handle_chat_load>},
    RemoteMethod{"run.chatLoadPageBefore", run::ChatLoadPageBeforeRpcParams::kFields,
                 &on_params_held<&run::handle_chat_load_page_before>},
    RemoteMethod{"run.chatLoadThread", run::ChatThreadLoadRpcParams::kFields,
                 &on_params_held<&run::handle_chat_load_thread>},
    RemoteMethod{"run.chatLoadThreadPageBefore", run::ChatThreadLoadPageBeforeRpcParams::kFields,
                 &on_params_held<&run::handle_chat_load_thread_page_before>},
    RemoteMethod{"run.chatReconcileSessions", run::ChatReconcileSessionsRpcParams::kFields,
                 &on_params_held<&run::handle_chat_reconcile_sessions>},
    RemoteMethod{"run.chatExistingSessions", run::ChatExistingSessionsRpcParams::kFields,
                 &on_params<&run::handle_chat_existing_sessions>},
    RemoteMethod{"run.chatPreviewExistingSession", run::ChatPreviewExistingSessionRpcParams::kFields,
                 &on_params_held<&run::handle_chat_preview_existing_session>},
    RemoteMethod{"run.chatAgentThreads", run::ChatAgentThreadsRpcParams::kFields,
                 &on_params<&run::handle_chat_agent_threads>},
    RemoteMethod{"run.chatModelOptions", run::ChatModelOptionsRpcParams::kFields,
                 &on_params<&run::handle_chat_model_options>},
    RemoteMethod{"run.chatContextUsage", run::ChatContextUsageRpcParams::kFields,
                 &on_params<&run::handle_context_usage>},
    RemoteMethod{"run.chatFetchWebPageMarkdownPreview", run::WebPageMarkdownPreviewRpcParams::kFields,
                 &run_fetch_web_page_markdown_preview},
    RemoteMethod{"run.chatOutboxLoad", run::ChatOutboxSessionRpcParams::kFields,
                 &on_params<&run::handle_chat_outbox_load>},
    RemoteMethod{"run.chatOutboxSubmit", run::kChatOutboxSubmitParams, &on_params<&run::handle_chat_outbox_submit>},
    RemoteMethod{"run.chatOutboxRemove", run::ChatOutboxRemoveRpcParams::kFields,
                 &on_params<&run::handle_chat_outbox_remove>},
    RemoteMethod{"run.chatOutboxReorder", run::ChatOutboxReorderRpcParams::kFields,
                 &on_params<&run::handle_chat_outbox_reorder>},
    RemoteMethod{"run.chatOutboxStopAndSendNow", run::kChatOutboxStopAndSendNowParams,
                 &on_params<&run::handle_chat_outbox_stop_and_send_now>},
    RemoteMethod{"run.chatCommandOutputRead", run::ChatCommandOutputReadRpcParams::kFields,
                 &on_params<&run::handle_chat_command_output_read>},
    RemoteMethod{"run.chatResolveApproval", run::ChatResolveApprovalRpcParams::kFields,
                 &on_params<&run::handle_chat_resolve_approval>},
    RemoteMethod{"run.improveText", run::ImproveTextRpcParams::kFields, &on_params<&run::handle_improve_text>},
    RemoteMethod{"run.explainerStart", run::kExplainerStartParams, &on_params_held<&run::handle_explainer_start>},
    RemoteMethod{"run.explainerCancel", run::kExplainerCancelParams, &on_params<&run::handle_explainer_cancel>},
    RemoteMethod{"run.explainerList", run::kExplainerListParams, &on_params<&run::handle_explainer_list>},

    // ---- system: a method without a params record ignores the request's params ----
    RemoteMethod{"system.ping", kNoParams, &answered<&system::handle_ping>},
    RemoteMethod{"system.claudeAccounts", kNoParams, &on_app<&system::handle_claude_accounts>},
    RemoteMethod{"system.codexAuthProfiles", kNoParams, &on_app<&system::handle_codex_auth_profiles>},
    RemoteMethod{"system.agentUsageHistory", system::AgentUsageHistoryRpcParams::kFields,
                 &on_request<&system::handle_agent_usage_history>},
    RemoteMethod{"system.codexUsageLimits", kNoParams, &on_app<&system::handle_codex_usage_limits>},
    RemoteMethod{"system.getReplyStyle", kNoParams, &on_app<&system::handle_get_reply_style>},
    RemoteMethod{"system.updateReplyStyle", system::UpdateReplyStyleRpcParams::kFields,
                 &on_request<&system::handle_update_reply_style>},
    RemoteMethod{"system.getVoiceVocabulary", system::VoiceVocabularyRpcParams::kFields,
                 &on_request<&system::handle_get_voice_vocabulary>},
    RemoteMethod{"system.updateVoiceVocabulary", system::VoiceVocabularyUpdateRpcParams::kFields,
                 &on_request<&system::handle_update_voice_vocabulary>},
    RemoteMethod{"system.voiceTranscriptionContext", system::VoiceTranscriptionContextRpcParams::kFields,
                 &on_request<&system::handle_voice_transcription_context>},
    RemoteMethod{"system.appearanceTheme", kNoParams,
                 &answered<&commands::filesystem::html_preview::app_theme::appearance_theme_result>},
    RemoteMethod{"system.activateClaudeAccount", system::ActivateClaudeAccountRpcParams::kFields,
                 &on_request<&system::handle_activate_claude_account>},
    RemoteMethod{"system.activateCodexAuthProfile", system::ActivateCodexAuthProfileRpcParams::kFields,
                 &on_request<&system::handle_activate_codex_auth_profile>},
};

bool in_namespace(std::string_view method, std::string_view ns) {
    return method.size() > ns.size() && method.starts_with(ns) && method[ns.size()] == '.';
}

} // namespace

std::span<const RemoteMethod> remote_methods() { return kRemoteMethods; }

platform::async::Task<DispatchResult> dispatch_in_namespace(std::string_view ns, RpcRequest request, AppPtr app,
                                                            Ownership durable_mutation_ownership) {
    const auto method = std::ranges::find(kRemoteMethods, std::string_view(request.method), &RemoteMethod::name);
    if (method == kRemoteMethods.end() || !in_namespace(method->name, ns))
        co_return std::unexpected(RpcError::method_not_found(request.method));
    co_return co_await method->run(std::move(request), std::move(app), std::move(durable_mutation_ownership));
}

} // namespace tovalo::remote_api::handlers
