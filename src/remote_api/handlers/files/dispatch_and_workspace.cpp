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

#include <algorithm>
#include <array>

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

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using Ownership = std::optional<std::string>;

// A method whose params decode into `Record`, which its handler takes.
template <class Record, auto Handler>
async::Task<DispatchResult> run_decoded(RpcRequest request, AppPtr app, Ownership) {
    auto record = decoded<Record>(request);
    if (!record) co_return std::unexpected(std::move(record).error());
    co_return co_await Handler(std::move(app), std::move(*record));
}

// The same for a handler that also takes the request's permit, put down while it waits.
template <class Record, auto Handler>
async::Task<DispatchResult> run_decoded_held(RpcRequest request, AppPtr app, Ownership) {
    auto held = request.held_for_work;
    auto record = decoded<Record>(request);
    if (!record) co_return std::unexpected(std::move(record).error());
    co_return co_await Handler(std::move(app), std::move(*record), std::move(held));
}

template <class Record, auto Handler>
constexpr FilesMethod decoded_method(std::string_view name) {
    return {name, Record::kFields, &run_decoded<Record, Handler>};
}

template <class Record, auto Handler>
constexpr FilesMethod decoded_held_method(std::string_view name) {
    return {name, Record::kFields, &run_decoded_held<Record, Handler>};
}

async::Task<DispatchResult> run_get_home_directory(RpcRequest, AppPtr, Ownership) {
    co_return handle_files_get_home_directory();
}

async::Task<DispatchResult> run_prepare_media_stream(RpcRequest request, AppPtr app, Ownership) {
    co_return co_await media::handle_files_prepare_media_stream(std::move(request), std::move(app));
}

// Only the finish commits its own outcome with the router's claim.
async::Task<DispatchResult> run_finish_upload(RpcRequest request, AppPtr app, Ownership ownership) {
    co_return co_await chat_attachments::handle_files_finish_chat_attachment_upload(std::move(request), std::move(app),
                                                                                     std::move(ownership));
}

async::Task<DispatchResult> run_open_html_preview(RpcRequest request, AppPtr app, Ownership) {
    co_return co_await content::handle_files_open_html_preview(std::move(request), std::move(app));
}

async::Task<DispatchResult> run_read_html_preview_resource(RpcRequest request, AppPtr app, Ownership) {
    co_return co_await content::handle_files_read_html_preview_resource(std::move(request), std::move(app));
}

async::Task<DispatchResult> run_close_html_preview(RpcRequest request, AppPtr, Ownership) {
    co_return content::handle_files_close_html_preview(std::move(request));
}

namespace uploads = chat_attachments;

constexpr std::array kFilesMethods{
    FilesMethod{"files.getHomeDirectory", {}, &run_get_home_directory},
    decoded_method<FolderPathRpcParams, handle_files_list_directory>("files.listDirectory"),
    decoded_method<FolderPathRpcParams, handle_files_list_folders>("files.listFolders"),
    decoded_held_method<ProjectDirectoryRpcParams, handle_files_list_tree>("files.listTree"),
    decoded_held_method<ProjectDirectoryPathRpcParams, handle_files_list_directory_tree>("files.listDirectoryTree"),
    decoded_held_method<ProjectDirectoryRpcParams, handle_files_list_workspaces>("files.listWorkspaces"),
    decoded_method<ProjectDirectoryRpcParams, handle_files_list_project_skills>("files.listProjectSkills"),
    decoded_method<FileReadContentRpcParams, handle_files_read_content>("files.readContent"),
    decoded_method<FileReadBinaryRpcParams, handle_files_read_binary>("files.readBinary"),
    decoded_held_method<ProjectDirectoryRpcParams, handle_files_get_git_diff_detail>("files.getGitDiffDetail"),
    decoded_held_method<GitFileDiffPatchRpcParams, handle_files_get_git_file_diff_patch>("files.getGitFileDiffPatch"),
    decoded_method<uploads::ChatAttachmentUploadRpcParams, uploads::handle_files_save_chat_attachment>(
        "files.saveChatAttachment"),
    decoded_method<uploads::ChatAttachmentUploadBeginRpcParams, uploads::handle_files_begin_chat_attachment_upload>(
        "files.beginChatAttachmentUpload"),
    decoded_method<uploads::ChatAttachmentUploadChunkRpcParams,
                   uploads::handle_files_append_chat_attachment_upload_chunk>("files.appendChatAttachmentUploadChunk"),
    FilesMethod{"files.finishChatAttachmentUpload", uploads::ChatAttachmentUploadIdRpcParams::kFields,
                &run_finish_upload},
    decoded_method<uploads::ChatAttachmentUploadIdRpcParams, uploads::handle_files_cancel_chat_attachment_upload>(
        "files.cancelChatAttachmentUpload"),
    decoded_method<content::FilePreviewMetadataRpcParams, content::handle_files_get_preview_metadata>(
        "files.getPreviewMetadata"),
    decoded_method<media::FileMediaRenditionRpcParams, media::handle_files_read_media_rendition>(
        "files.readMediaRendition"),
    FilesMethod{"files.prepareMediaStream", media::FilePrepareMediaStreamRpcParams::kFields, &run_prepare_media_stream},
    decoded_method<media::FileReadMediaRangeRpcParams, media::handle_files_read_media_range>("files.readMediaRange"),
    FilesMethod{"files.openHtmlPreview", content::kOpenHtmlPreviewParams, &run_open_html_preview},
    FilesMethod{"files.readHtmlPreviewResource", content::kHtmlPreviewResourceParams, &run_read_html_preview_resource},
    FilesMethod{"files.closeHtmlPreview", content::kCloseHtmlPreviewParams, &run_close_html_preview},
};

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

std::span<const FilesMethod> files_methods() { return kFilesMethods; }

async::Task<DispatchResult> dispatch(RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app,
                                     std::optional<std::string> durable_mutation_ownership) {
    // Whole names, byte for byte: "files.ListTree" or " files.listTree" are no method.
    const auto method = std::ranges::find(kFilesMethods, std::string_view(request.method), &FilesMethod::name);
    if (method == kFilesMethods.end()) co_return std::unexpected(RpcError::method_not_found(request.method));
    co_return co_await method->run(std::move(request), std::move(app), std::move(durable_mutation_ownership));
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
