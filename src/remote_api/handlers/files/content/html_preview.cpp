#include "remote_api/handlers/files/content/html_preview.hpp"

#include "commands/filesystem/content/path_resolution.hpp"
#include "commands/filesystem/content/text_files.hpp"
#include "commands/filesystem/html_preview/previews.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/content/chunks.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/params.hpp"
#include "utils/encoding/base64.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tovalo::remote_api::handlers::files::content {

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace html_preview = commands::filesystem::html_preview;
namespace file_content = commands::filesystem::content;
using nlohmann::json;


DispatchResult themed_chunk(const html_preview::HtmlPreviewResource& resource, std::uint64_t offset) {
    struct stat st {};
    if (::stat(resource.path.c_str(), &st) != 0)
        return std::unexpected(internal_failure(platform::fs::errno_text(errno)));
    const auto& bytes = *resource.content;
    const std::uint64_t total = bytes.size();
    if (offset > total) return std::unexpected(RpcError::invalid_params("File changed while loading. Open it again."));
    const std::uint64_t end = std::min(offset + kChunkBytes, total);
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()) + offset, end - offset);
    const auto modified_at = file_content::metadata_modified_at_ms(st);
    return json{{"dataBase64", utils::encoding::base64_encode(data)},
                {"mimeType", resource.mime_type},
                {"offset", offset},
                {"nextOffset", offset + kChunkBytes < total ? json(end) : json(nullptr)},
                {"byteCount", total},
                {"contentVersion", file_content::file_content_version(resource.path, st)},
                {"modifiedAt", modified_at ? json(*modified_at) : json(nullptr)}};
}

} // namespace

async::Task<DispatchResult> handle_files_open_html_preview(RpcRequest request,
                                                           std::shared_ptr<platform::shell::AppHandle> app) {
    auto decoded = html_preview::read_open_html_preview_request(request.params);
    if (!decoded) co_return std::unexpected(params::detail::decode_failure(request.method, decoded.error()));
    auto project = co_await validate_remote_project_directory(app, std::move(decoded->project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    decoded->project_directory = *project;
    // The document is admitted like every other path a phone reads; a path
    // that does not resolve is left to the preview service's own refusal.
    auto resolved = co_await file_content::resolve_file_read_path(decoded->path, decoded->project_directory);
    if (resolved) {
        auto admitted = co_await async::spawn_blocking(
            [app, path = *resolved, root = fs::path(*project)]() -> std::expected<void, RpcError> {
                std::error_code ec;
                if (!fs::exists(path, ec)) return {};
                return admit_remote_read_path(*app, path, root, false);
            });
        if (!admitted) co_return std::unexpected(std::move(admitted).error());
    }
    auto opened = co_await html_preview::open_html_preview(std::move(*decoded));
    if (!opened) co_return std::unexpected(RpcError::from_app_error(std::move(opened).error()));
    co_return json{{"previewId", opened->preview_id}, {"entryPath", opened->entry_path}, {"rootPath", opened->root_path}};
}

async::Task<DispatchResult> handle_files_read_html_preview_resource(RpcRequest request) {
    auto decoded = html_preview::read_html_preview_resource_request(request.params);
    if (!decoded) co_return std::unexpected(params::detail::decode_failure(request.method, decoded.error()));
    auto resource = co_await async::spawn_blocking(
        [id = decoded->preview_id, path = decoded->path] { return html_preview::read_viewer_resource(id, path); });
    if (!resource) co_return std::unexpected(RpcError::from_app_error(std::move(resource).error()));
    if (resource->content) {
        co_return co_await async::spawn_blocking(
            [resource = std::move(*resource), offset = decoded->offset] { return themed_chunk(resource, offset); });
    }
    co_return co_await read_file_chunk(resource->path, decoded->offset, resource->mime_type);
}

DispatchResult handle_files_close_html_preview(RpcRequest request) {
    auto decoded = html_preview::read_close_html_preview_request(request.params);
    if (!decoded) return std::unexpected(params::detail::decode_failure(request.method, decoded.error()));
    html_preview::close_html_preview(decoded->preview_id);
    return json::object();
}

} // namespace tovalo::remote_api::handlers::files::content
