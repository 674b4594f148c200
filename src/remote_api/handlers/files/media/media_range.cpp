/*
 * Serves audio and video to a phone in two calls: one prepares a stream and returns its id, the
 * other reads byte ranges by that id. Preparing admits the source, chooses passthrough or
 * conversion, obtains the file to serve and records its path, root, size and type in the app's
 * stream registry. A range read relies on that record alone and does not go through the project
 * checks again. The registry is shared between calls, so its entries are touched only under its
 * mutex, while file work runs on the blocking pool.
 */
#include "remote_api/handlers/files/media/media_range.hpp"

#include "commands/filesystem/content/text_files.hpp"
#include "platform/async/runtime.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/json/json.hpp"
#include "platform/process/child.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/files/media/media_formats.hpp"
#include "remote_api/handlers/files/media/media_stream_cache.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/files/read_and_rendition.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tovalo::remote_api::handlers::files::media {

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace file_content = commands::filesystem::content;
using platform::json::Json;


// What the admission of a source hands on: the path for choosing the format, the metadata for the
// size limit and modification time, and the admitted path for the fingerprint.
struct ChosenSource {
    fs::path path;
    struct stat metadata {};
    AdmittedReadPath admitted;
};

// Blocking, so the handler runs it through spawn_blocking. The source is resolved under the call's
// exclusions, and the external-media flag is passed on to that resolution.
std::expected<ChosenSource, RpcError> choose_source_blocking(const platform::shell::AppHandle& app,
                                                             const CallExclusions& exclusions, const std::string& path,
                                                             const fs::path& project, const std::string& mime,
                                                             bool allow) {
    // The metadata of the file the resolution opened.
    auto chosen = resolve_media_stream_read_path(app, exclusions.get(), path, project, mime, allow,
                                                 {"Failed to inspect media source", "Failed to inspect media source"});
    if (!chosen) return std::unexpected(std::move(chosen).error());
    ChosenSource source{std::move(chosen->path), chosen->opened.metadata, std::move(chosen->opened.admitted)};
    // Judged on the metadata taken at the resolution, so a folder, pipe or device is refused
    // before a fingerprint or conversion starts.
    if (!S_ISREG(source.metadata.st_mode))
        return std::unexpected(RpcError::invalid_params("Media stream target must be a file"));
    return source;
}

struct RangeRead {
    std::string bytes;
};

// A served source beneath the folder it was admitted under, following no
// link; a converted copy, the program's own, by its path.
std::expected<platform::process::UniqueFd, std::error_code> open_served_file(const fs::path& path, const fs::path& root) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path names a pipe; it makes no
    // difference to reading a regular file.
    if (!root.empty()) return platform::fs::open_beneath(root, path, O_RDONLY | O_NONBLOCK);
    platform::process::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
    return file;
}

// Blocking. The caller has already limited the offset to below the recorded size and the count to
// the range limit, which also bounds the buffer allocated here.
std::expected<RangeRead, RpcError> read_range_blocking(const fs::path& path, const fs::path& root, std::uint64_t offset,
                                                       std::uint64_t n) {
    auto opened = open_served_file(path, root);
    if (!opened) {
        // A link now on the way: what was prepared is no longer at its path.
        if (opened.error() == std::errc::no_such_file_or_directory || is_swapped_for_a_link(opened.error()))
            return std::unexpected(RpcError::invalid_params("Media stream expired. Prepare it again."));
        return std::unexpected(internal_failure("Failed to open media stream: " + opened.error().message()));
    }
    const platform::process::UniqueFd file = std::move(*opened);
    const int fd = file.get();
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(internal_failure("Failed to seek media stream: " + platform::fs::errno_text(errno)));
    RangeRead read{std::string(n, '\0')};
    ssize_t got;
    // Only an interrupted read is repeated. A short read is not continued: the client sees the
    // smaller byteCount and can ask again from where it ended.
    do {
        got = ::read(fd, read.bytes.data(), read.bytes.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(internal_failure("Failed to read media stream: " + platform::fs::errno_text(errno)));
    // Cuts off the zero padding the read did not fill. If the file has shrunk to the offset or
    // below since it was prepared, got is 0 and the result is empty.
    read.bytes.resize(static_cast<std::size_t>(got));
    return read;
}

// The byteCount is that of the raw bytes, not of their Base64 text: 3 bytes are reported as 3
// though they travel as 4 characters. A client moves its offset on by this count.
Json range_result(const std::string& id, std::uint64_t offset, std::string_view bytes, std::uint64_t total,
                  const std::string& mime) {
    return Json{{"streamId", id},
                {"offset", offset},
                {"dataBase64", platform::encoding::base64_encode(bytes)},
                {"byteCount", bytes.size()},
                {"totalByteCount", total},
                {"mimeType", mime}};
}

} // namespace

// The index stands for the field's position, so these cases must keep the order in which the
// fields are listed. TRY leaves at once with the decode failure, and the field then keeps its
// former value.
Result<void> FilePrepareMediaStreamRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
    case 0: path = TRY(platform::json::read_string(value)); break;
    case 1: project_directory = TRY(platform::json::read_string(value)); break;
    case 2: allow_external_media = TRY(platform::json::read_bool(value)); break;
    case 3: mime_type = TRY(platform::json::read_string(value)); break;
    default: target_platform = TRY(platform::json::read_string(value)); break;
    }
    return {};
}

Result<void> FileReadMediaRangeRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
    case 0: stream_id = TRY(platform::json::read_string(value)); break;
    case 1: offset = TRY(platform::json::read_u64(value)); break;
    default: length = TRY(platform::json::read_u64(value)); break;
    }
    return {};
}

// The steps go from cheap to costly: parameters, project, MIME type and source are checked before
// the fingerprint and a possible conversion. The registry comes last, so a stream id exists only
// for a file that was opened and measured.
async::Task<DispatchResult> handle_files_prepare_media_stream(RpcRequest request,
                                                              std::shared_ptr<platform::shell::AppHandle> app) {
    auto decoded = params::decode_rpc_params<FilePrepareMediaStreamRpcParams>(std::move(request.params), request.method);
    if (!decoded) co_return std::unexpected(std::move(decoded).error());
    auto path = params::required_non_blank(std::move(decoded->path), "path");
    if (!path) co_return std::unexpected(std::move(path).error());
    // The same exclusions object judges the project and the source, so both checks of one call
    // follow the same rules.
    const auto exclusions = call_exclusions(app);
    auto project = co_await validate_remote_project_directory(exclusions, std::move(decoded->project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    // Takes both the path and the type the client sent, which may be absent; without a resulting
    // type the call ends here.
    auto mime = media_mime_type_for_read(fs::path(*path), decoded->mime_type);
    if (!mime) co_return std::unexpected(RpcError::invalid_params("Media stream source must have a MIME type"));
    if (!mime->starts_with("audio/") && !mime->starts_with("video/"))
        co_return std::unexpected(RpcError::invalid_params("Media stream source must be audio or video"));
    auto source = co_await async::spawn_blocking([app, exclusions, path = std::move(*path), root = fs::path(*project),
                                                  mime = *mime, allow = decoded->allow_external_media.value_or(false)] {
        return choose_source_blocking(*app, *exclusions, path, root, mime, allow);
    });
    if (!source) co_return std::unexpected(std::move(source).error());

    co_await cleanup_stale_mobile_media_streams(app);
    // A client that names no platform is treated as "ios", the choice that may need a conversion.
    auto format = media_stream_output_format(source->path, *mime, decoded->target_platform.value_or("ios"));
    if (!format) co_return std::unexpected(std::move(format).error());
    const bool converts = *format != MediaStreamOutputFormat::Passthrough;
    // Comes before the fingerprint and the conversion, so a source over the limit costs neither.
    if (auto bounded = ensure_media_stream_transcode_is_bounded(source->metadata, converts); !bounded)
        co_return std::unexpected(std::move(bounded).error());
    // Taken from the admitted source and passed on to the preparation, which returns the content
    // version reported to the client.
    auto fingerprint = co_await content::fingerprint_remote_preview_file(source->admitted);
    if (!fingerprint) co_return std::unexpected(std::move(fingerprint).error());
    auto served = co_await prepare_mobile_media_stream_file(app, source->path, *format, std::move(*fingerprint));
    if (!served) co_return std::unexpected(std::move(served).error());
    // Measures the file that will be served, since a converted copy differs in size from its
    // source. It is opened the same way as for a range read, so a file that cannot be opened fails
    // here and not at the first range.
    auto served_size = co_await async::spawn_blocking([path = served->path,
                                                       root = served->root]() -> std::expected<std::uint64_t, RpcError> {
        const auto failed = [](std::string_view why) {
            return std::unexpected(internal_failure(fmt::format("Failed to inspect media stream: {}", why)));
        };
        auto opened = open_served_file(path, root);
        if (!opened) return failed(opened.error().message());
        struct stat st {};
        if (::fstat(opened->get(), &st) != 0) return failed(platform::fs::errno_text(errno));
        return static_cast<std::uint64_t>(st.st_size);
    });
    if (!served_size) co_return std::unexpected(std::move(served_size).error());

    // A converted copy is announced by its new container, so an "audio/ogg" source turned into M4A
    // is sent as "audio/mp4". A passthrough keeps the source's type.
    const std::string mime_type = *format == MediaStreamOutputFormat::M4a   ? "audio/mp4"
                                  : *format == MediaStreamOutputFormat::Mp4 ? "video/mp4"
                                                                            : *mime;
    // The source's time, not that of a converted copy; it is sent as null when there is none.
    const auto modified_at = file_content::metadata_modified_at_ms(source->metadata);
    const std::string id = utils::ids::new_v4_uuid();
    auto registry = media_stream_registry(*app);
    const auto now = registry->clock().wall_now();
    const auto expiry = std::chrono::duration_cast<std::chrono::system_clock::duration>(kMediaStreamIdleExpiry);
    // Held until the handler returns, so dropping idle entries, counting the rest and adding the
    // new one are one step for other calls.
    auto guard = co_await registry->mutex().lock();
    auto& entries = registry->entries();
    // Idle entries go before the count, so they take no slot from the new stream. The age runs
    // from the last access, and range reads renew it.
    std::erase_if(entries, [&](const auto& item) { return now - item.second.last_accessed_at > expiry; });
    // A full registry refuses the newcomer and leaves the streams in use alone. The error is a
    // retryable one because slots come free as streams fall idle.
    if (entries.size() >= kMaxMediaStreams)
        co_return std::unexpected(RpcError::retryable_external_service_error(
            "Too many active media streams. Retry after an existing stream expires."));
    entries.emplace(id, MediaStreamEntry{served->path, mime_type, now, *served_size, served->root});
    co_return Json{{"streamId", id},
                   {"mimeType", mime_type},
                   {"byteCount", *served_size},
                   {"contentVersion", served->content_version},
                   {"modifiedAt", modified_at ? Json(*modified_at) : Json(nullptr)},
                   {"supportsByteRanges", true}};
}

// Needs an id from an earlier prepare call. Length is checked before the registry is locked, so a
// refused request does not renew the stream.
async::Task<DispatchResult> handle_files_read_media_range(std::shared_ptr<platform::shell::AppHandle> app,
                                                          FileReadMediaRangeRpcParams params) {
    auto id = params::required_non_blank(std::move(params.stream_id), "streamId");
    if (!id) co_return std::unexpected(std::move(id).error());
    if (params.length == 0) co_return std::unexpected(RpcError::invalid_params("length must be greater than zero"));
    // The whole range is held in memory and then encoded as Base64, so this limit bounds what one
    // call can use.
    if (params.length > kMaxMediaRangeBytes)
        co_return std::unexpected(
            RpcError::invalid_params(fmt::format("length must be at most {} bytes", kMaxMediaRangeBytes)));
    auto registry = media_stream_registry(*app);
    // Filled with a copy, because another call may erase the registry's entry as soon as the lock
    // is released. The inner block ends the lock before the file is read, so a slow disk does not
    // hold up other streams.
    MediaStreamEntry entry;
    {
        auto guard = co_await registry->mutex().lock();
        auto found = registry->entries().find(*id);
        if (found == registry->entries().end())
            co_return std::unexpected(RpcError::invalid_params("Unknown media stream. Prepare it again."));
        // Renews the stream even if the read that follows fails or lies past the end.
        found->second.last_accessed_at = registry->clock().wall_now();
        entry = found->second;
    }
    // Reading at or past the end is a success with no bytes, which tells a client it is done. It
    // also keeps the subtraction below from wrapping around, and an empty file is answered here
    // without being opened.
    if (params.offset >= entry.byte_count)
        co_return range_result(*id, params.offset, {}, entry.byte_count, entry.mime_type);
    // Clips the range to the recorded size: with 1000 bytes, offset 900 and length 300, n is 100.
    const std::uint64_t n = std::min(entry.byte_count - params.offset, params.length);
    auto read = co_await async::spawn_blocking(
        [path = entry.path, root = entry.root, offset = params.offset, n] {
            return read_range_blocking(path, root, offset, n);
        });
    if (!read) co_return std::unexpected(std::move(read).error());
    co_return range_result(*id, params.offset, read->bytes, entry.byte_count, entry.mime_type);
}

} // namespace tovalo::remote_api::handlers::files::media
