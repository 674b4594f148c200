#include "remote_api/handlers/files/dispatch_and_workspace.hpp"

#include "commands/project/skills/commands.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/browse_and_tree.hpp"
#include "remote_api/handlers/files/chat_attachments/mod.hpp"
#include "remote_api/handlers/files/content/html_preview.hpp"
#include "remote_api/handlers/files/content/preview_metadata.hpp"
#include "remote_api/handlers/files/git_diff.hpp"
#include "remote_api/handlers/files/media/media_range.hpp"
#include "remote_api/handlers/files/media/media_rendition_cache.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "remote_api/handlers/files/read_and_rendition.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>

namespace tovalo::remote_api::handlers::files {

namespace {

using platform::json::Json;
using platform::json::read_bool;
using platform::json::read_string;
using platform::json::read_u64;
namespace async = platform::async;

template <class Record>
std::expected<Record, RpcError> decoded(RpcRequest& request) {
    return params::decode_rpc_params<Record>(std::move(request.params), request.method);
}

template <class Record, class Handler>
async::Task<DispatchResult> decode_and_run(RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app,
                                           Handler handler) {
    auto record = decoded<Record>(request);
    if (!record) co_return std::unexpected(std::move(record).error());
    co_return co_await handler(std::move(app), std::move(*record));
}

} // namespace

Result<void> ProjectDirectoryRpcParams::read_field(std::size_t, const Json& value) {
    project_directory = TRY(read_string(value));
    return {};
}

Result<void> FolderPathRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) path = TRY(read_string(value));
    else project_directory = TRY(read_string(value));
    return {};
}

Result<void> ProjectDirectoryPathRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) project_directory = TRY(read_string(value));
    else if (index == 1) path = TRY(read_string(value));
    else include_line_counts = TRY(read_bool(value));
    return {};
}

Result<void> FileReadContentRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
    case 0: project_directory = TRY(read_string(value)); break;
    case 1: path = TRY(read_string(value)); break;
    case 2: encoding = TRY(read_string(value)); break;
    default: allow_external_file = TRY(read_bool(value)); break;
    }
    return {};
}

Result<void> FileReadBinaryRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
    case 0: project_directory = TRY(read_string(value)); break;
    case 1: path = TRY(read_string(value)); break;
    case 2: offset = TRY(read_u64(value)); break;
    case 3: allow_external_media = TRY(read_bool(value)); break;
    default: mime_type = TRY(read_string(value)); break;
    }
    return {};
}

Result<void> GitFileDiffPatchRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) project_directory = TRY(read_string(value));
    else if (index == 1) path = TRY(read_string(value));
    else max_bytes = TRY(read_u64(value));
    return {};
}

RpcError internal_failure(std::string message) { return RpcError{-32603, std::move(message), std::nullopt}; }

async::Task<DispatchResult> dispatch(RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app,
                                     std::optional<std::string> durable_mutation_ownership) {
    // Whole names, byte for byte: "files.ListTree" or " files.listTree" are no method.
    const std::string method = request.method;
    if (method == "files.getHomeDirectory") co_return handle_files_get_home_directory();
    if (method == "files.listDirectory")
        co_return co_await decode_and_run<FolderPathRpcParams>(std::move(request), std::move(app),
                                                               handle_files_list_directory);
    if (method == "files.listFolders")
        co_return co_await decode_and_run<FolderPathRpcParams>(std::move(request), std::move(app),
                                                               handle_files_list_folders);
    if (method == "files.listTree") {
        auto held = request.held_for_work;
        co_return co_await decode_and_run<ProjectDirectoryRpcParams>(
            std::move(request), std::move(app),
            [held](auto app, auto params) { return handle_files_list_tree(std::move(app), std::move(params), held); });
    }
    if (method == "files.listDirectoryTree") {
        auto held = request.held_for_work;
        co_return co_await decode_and_run<ProjectDirectoryPathRpcParams>(
            std::move(request), std::move(app),
            [held](auto app, auto params) { return handle_files_list_directory_tree(std::move(app), std::move(params), held); });
    }
    if (method == "files.listWorkspaces") {
        auto held = request.held_for_work;
        co_return co_await decode_and_run<ProjectDirectoryRpcParams>(
            std::move(request), std::move(app),
            [held](auto app, auto params) { return handle_files_list_workspaces(std::move(app), std::move(params), held); });
    }
    if (method == "files.listProjectSkills")
        co_return co_await decode_and_run<ProjectDirectoryRpcParams>(std::move(request), std::move(app),
                                                                     handle_files_list_project_skills);
    if (method == "files.readContent")
        co_return co_await decode_and_run<FileReadContentRpcParams>(std::move(request), std::move(app),
                                                                    handle_files_read_content);
    if (method == "files.readBinary")
        co_return co_await decode_and_run<FileReadBinaryRpcParams>(std::move(request), std::move(app),
                                                                   handle_files_read_binary);
    if (method == "files.getGitDiffDetail") {
        auto held = request.held_for_work;
        co_return co_await decode_and_run<ProjectDirectoryRpcParams>(
            std::move(request), std::move(app), [held](auto app, auto params) {
                return handle_files_get_git_diff_detail(std::move(app), std::move(params), held);
            });
    }
    if (method == "files.getGitFileDiffPatch") {
        auto held = request.held_for_work;
        co_return co_await decode_and_run<GitFileDiffPatchRpcParams>(
            std::move(request), std::move(app), [held](auto app, auto params) {
                return handle_files_get_git_file_diff_patch(std::move(app), std::move(params), held);
            });
    }
    if (method == "files.saveChatAttachment")
        co_return co_await decode_and_run<chat_attachments::ChatAttachmentUploadRpcParams>(
            std::move(request), std::move(app), chat_attachments::handle_files_save_chat_attachment);
    if (method == "files.beginChatAttachmentUpload")
        co_return co_await decode_and_run<chat_attachments::ChatAttachmentUploadBeginRpcParams>(
            std::move(request), std::move(app), chat_attachments::handle_files_begin_chat_attachment_upload);
    if (method == "files.appendChatAttachmentUploadChunk")
        co_return co_await decode_and_run<chat_attachments::ChatAttachmentUploadChunkRpcParams>(
            std::move(request), std::move(app), chat_attachments::handle_files_append_chat_attachment_upload_chunk);
    // Only the finish commits its own outcome with the router's claim.
    if (method == "files.finishChatAttachmentUpload")
        co_return co_await chat_attachments::handle_files_finish_chat_attachment_upload(
            std::move(request), std::move(app), std::move(durable_mutation_ownership));
    if (method == "files.cancelChatAttachmentUpload")
        co_return co_await decode_and_run<chat_attachments::ChatAttachmentUploadIdRpcParams>(
            std::move(request), std::move(app), chat_attachments::handle_files_cancel_chat_attachment_upload);
    if (method == "files.getPreviewMetadata")
        co_return co_await decode_and_run<content::FilePreviewMetadataRpcParams>(
            std::move(request), std::move(app), content::handle_files_get_preview_metadata);
    if (method == "files.readMediaRendition")
        co_return co_await decode_and_run<media::FileMediaRenditionRpcParams>(std::move(request), std::move(app),
                                                                              media::handle_files_read_media_rendition);
    if (method == "files.prepareMediaStream")
        co_return co_await media::handle_files_prepare_media_stream(std::move(request), std::move(app));
    if (method == "files.readMediaRange")
        co_return co_await decode_and_run<media::FileReadMediaRangeRpcParams>(std::move(request), std::move(app),
                                                                              media::handle_files_read_media_range);
    if (method == "files.openHtmlPreview")
        co_return co_await content::handle_files_open_html_preview(std::move(request), std::move(app));
    if (method == "files.readHtmlPreviewResource")
        co_return co_await content::handle_files_read_html_preview_resource(std::move(request), std::move(app));
    if (method == "files.closeHtmlPreview") co_return content::handle_files_close_html_preview(std::move(request));
    co_return std::unexpected(RpcError::method_not_found(method));
}

async::Task<std::expected<std::string, RpcError>> validate_remote_project_directory(
    std::shared_ptr<platform::shell::AppHandle> app, std::string project_directory) {
    co_return co_await async::spawn_blocking([app = std::move(app), project_directory = std::move(project_directory)] {
        return canonicalize_remote_project_directory(*app, project_directory);
    });
}

async::Task<DispatchResult> handle_files_list_project_skills(std::shared_ptr<platform::shell::AppHandle> app,
                                                             ProjectDirectoryRpcParams params) {
    auto project = co_await validate_remote_project_directory(app, std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    auto listed = co_await commands::project::skills::list_cached_project_skills_command(
        app, std::filesystem::path(*project), commands::project::skills::cases::project_skill_dir::SkillReader::Remote);
    if (!listed) co_return std::unexpected(internal_failure(std::move(listed).error()));
    // A skill file that a read refuses, through a linked folder, is none of
    // the phone's to name.
    auto shown = co_await async::spawn_blocking([app, root = std::filesystem::path(*project),
                                                 all = std::move(listed->skills)]() mutable {
        const auto places = RemotePlaces::for_reads(*app, root, false);
        std::erase_if(all, [&](const auto& skill) {
            auto reached = resolve_remote_path(places, std::filesystem::path(skill.path), O_PATH);
            return !reached && is_outside_refusal(reached.error());
        });
        return std::move(all);
    });
    nlohmann::json skills = nlohmann::json::array();
    for (const auto& skill : shown)
        skills.push_back({{"slug", skill.slug}, {"name", skill.name}, {"path", skill.path}});
    co_return nlohmann::json{{"skills", std::move(skills)}};
}

} // namespace tovalo::remote_api::handlers::files
