#include "remote_api/handlers/files/content/html_preview.hpp"

#include "commands/filesystem/content/path_resolution.hpp"
#include "commands/filesystem/content/text_files.hpp"
#include "commands/filesystem/html_preview/previews.hpp"
#include "platform/async/runtime.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/content/chunks.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/params.hpp"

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


DispatchResult themed_chunk(const std::vector<std::uint8_t>& bytes, const std::string& mime_type,
                            const fs::path& path, const struct stat& st, std::uint64_t offset) {
    const std::uint64_t total = bytes.size();
    if (offset > total) return std::unexpected(RpcError::invalid_params("File changed while loading. Open it again."));
    const std::uint64_t end = std::min(offset + kChunkBytes, total);
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()) + offset, end - offset);
    const auto modified_at = file_content::metadata_modified_at_ms(st);
    return json{{"dataBase64", platform::encoding::base64_encode(data)},
                {"mimeType", mime_type},
                {"offset", offset},
                {"nextOffset", offset + kChunkBytes < total ? json(end) : json(nullptr)},
                {"byteCount", total},
                {"contentVersion", file_content::file_content_version(path, st)},
                {"modifiedAt", modified_at ? json(*modified_at) : json(nullptr)}};
}

DispatchResult read_resource_blocking(const platform::shell::AppHandle& app, const std::string& preview_id,
                                      const std::string& path, std::uint64_t offset) {
    auto preview = html_preview::open_preview(preview_id);
    if (!preview) return std::unexpected(RpcError::from_app_error(std::move(preview).error()));
    const auto& document = (*preview)->document;
    auto resolved = document.resolve_resource(path);
    if (!resolved) return std::unexpected(RpcError::from_app_error(std::move(resolved).error()));
    auto opened = open_remote_read_file(app, *resolved, document.root(), false);
    if (!opened) return std::unexpected(std::move(opened).error());
    if (!S_ISREG(opened->metadata.st_mode))
        return std::unexpected(RpcError::invalid_params("Preview target must be a file"));
    const std::string mime_type = html_preview::resource_mime_type(*resolved);
    if ((*preview)->theme && html_preview::document::is_html_file(*resolved)) {
        auto bytes = html_preview::read_resource_from(opened->fd.get());
        if (!bytes) return std::unexpected(RpcError::from_app_error(std::move(bytes).error()));
        const auto themed = html_preview::theme::with_theme_bytes(std::move(*bytes), &*(*preview)->theme, true);
        return themed_chunk(themed, mime_type, *resolved, opened->metadata, offset);
    }
    return read_open_file_chunk(*opened, *resolved, offset, mime_type);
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
    // that does not resolve is left to the preview service's own refusal once
    // it is known to lead nowhere a phone may not read.
    auto reachable = co_await async::spawn_blocking([app, path = decoded->path, root = fs::path(*project)] {
        return pre_admit_remote_read_path(*app, desktop_rule_candidate(path, root), root, false);
    });
    if (!reachable) co_return std::unexpected(std::move(reachable).error());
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

async::Task<DispatchResult> handle_files_read_html_preview_resource(RpcRequest request,
                                                                    std::shared_ptr<platform::shell::AppHandle> app) {
    auto decoded = html_preview::read_html_preview_resource_request(request.params);
    if (!decoded) co_return std::unexpected(params::detail::decode_failure(request.method, decoded.error()));
    co_return co_await async::spawn_blocking([app = std::move(app), id = decoded->preview_id, path = decoded->path,
                                              offset = decoded->offset] {
        return read_resource_blocking(*app, id, path, offset);
    });
}

DispatchResult handle_files_close_html_preview(RpcRequest request) {
    auto decoded = html_preview::read_close_html_preview_request(request.params);
    if (!decoded) return std::unexpected(params::detail::decode_failure(request.method, decoded.error()));
    html_preview::close_html_preview(decoded->preview_id);
    return json::object();
}

} // namespace tovalo::remote_api::handlers::files::content
