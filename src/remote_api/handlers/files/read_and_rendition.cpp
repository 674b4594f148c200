/*
 * Serves a remote client's file reads, as whole text or as a chunk of binary data from an offset,
 * and settles the media type for the latter. Both handlers keep one order: the path parameter is
 * checked, the project directory is validated, and only then does a blocking task resolve the path
 * against that project and read. Resolving yields an open file, and the reading works on that file
 * rather than opening the path again.
 */
#include "remote_api/handlers/files/read_and_rendition.hpp"

#include "commands/filesystem/content/text_files.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "remote_api/handlers/files/content/chunks.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "utils/media/mime.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovalo::remote_api::handlers::files {

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace file_content = commands::filesystem::content;

DispatchResult read_content_blocking(const platform::shell::AppHandle& app, const CallExclusions& exclusions,
                                     const std::string& path, const fs::path& project_root, bool allow_external_file) {
    auto chosen = resolve_content_read_path(app, exclusions.get(), path, project_root, allow_external_file);
    if (!chosen) return std::unexpected(std::move(chosen).error());
    // Reads through the descriptor that the path check opened, so the file admitted is the file
    // read even if the path is replaced in between.
    auto file = file_content::read_bounded_text_from(chosen->opened.fd.get());
    if (!file) return std::unexpected(RpcError::from_app_error(std::move(file).error()));
    const auto modified_at = file_content::metadata_modified_at_ms(file->metadata);
    // Version, time and size come from the metadata returned with the text. The byte count is the
    // file's st_size, not the length of the content string, and an unavailable modification time
    // becomes null.
    return nlohmann::json{{"content", std::move(file->text)},
                          {"contentVersion", file_content::file_content_version(chosen->path, file->metadata)},
                          {"modifiedAt", modified_at ? nlohmann::json(*modified_at) : nlohmann::json(nullptr)},
                          {"byteCount", static_cast<std::uint64_t>(file->metadata.st_size)}};
}

} // namespace

// The extension wins over the client's type, which serves only when the extension is missing, not
// valid UTF-8 or not recognised.
std::optional<std::string> media_mime_type_for_read(const fs::path& path, std::optional<std::string_view> supplied) {
    const std::string extension = path.extension().native();
    if (!extension.empty() && platform::text::is_valid_utf8(extension)) {
        // The extension carries its dot, so "a.png" is looked up as "png". The emptiness test
        // above matters because substr(1) throws on an empty view.
        if (auto type = utils::media::infer_media_mime_from_extension(std::string_view(extension).substr(1)))
            return std::string(*type);
    }
    if (!supplied) return std::nullopt;
    std::string normalized(utils::text::trim(*supplied));
    if (normalized.empty()) return std::nullopt;
    // Trimmed and lowered, " Audio/X-Foo " becomes "audio/x-foo"; a blank type has already counted
    // as none.
    std::ranges::transform(normalized, normalized.begin(), platform::text::ascii_lower);
    return normalized;
}

async::Task<DispatchResult> handle_files_read_content(std::shared_ptr<platform::shell::AppHandle> app,
                                                      FileReadContentRpcParams params) {
    auto path = params::required_non_blank(std::move(params.path), "path");
    if (!path) co_return std::unexpected(std::move(path).error());
    const auto exclusions = call_exclusions(app);
    auto project = co_await validate_remote_project_directory(exclusions, std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    // The task owns what it captures, as it runs apart from this coroutine's parameters. The app
    // pointer is moved only here, after the exclusions were made from it. An omitted permission
    // for external files means false.
    co_return co_await async::spawn_blocking([app = std::move(app), exclusions, path = std::move(*path),
                                              root = fs::path(*project), allow = params.allow_external_file.value_or(false)] {
        return read_content_blocking(*app, *exclusions, path, root, allow);
    });
}

async::Task<DispatchResult> handle_files_read_binary(std::shared_ptr<platform::shell::AppHandle> app,
                                                     FileReadBinaryRpcParams params) {
    auto path = params::required_non_blank(std::move(params.path), "path");
    if (!path) co_return std::unexpected(std::move(path).error());
    const auto exclusions = call_exclusions(app);
    auto project = co_await validate_remote_project_directory(exclusions, std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    // Inferred from the path as the client wrote it, before any link is resolved; the same type
    // then goes to the path check and to the chunk reader.
    auto mime = media_mime_type_for_read(fs::path(*path), params.mime_type);
    // The return type is spelled out because the error return and the chunk return differ in type,
    // which a lambda cannot deduce.
    co_return co_await async::spawn_blocking([app = std::move(app), exclusions, path = *path, root = fs::path(*project),
                                              mime = std::move(mime), offset = params.offset,
                                              allow = params.allow_external_media.value_or(false)]() -> DispatchResult {
        auto chosen = resolve_media_stream_read_path(*app, exclusions->get(), path, root, mime, allow);
        if (!chosen) return std::unexpected(std::move(chosen).error());
        return content::read_open_file_chunk(chosen->opened, chosen->path, offset, mime);
    });
}

} // namespace tovalo::remote_api::handlers::files
